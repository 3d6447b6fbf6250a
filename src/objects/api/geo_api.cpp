#include "objects/api/geo_api.h"

#include "objects/geoip.h"
#include "platform/json.h"

namespace zyt::objects {

namespace {

struct GeoRefreshReply {
  bool refreshed = false;
  std::string log;
  static constexpr std::string_view jsonName = "geoRefreshReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("refreshed", &GeoRefreshReply::refreshed),
                      json::field("log", &GeoRefreshReply::log)};
  }
};

}  // namespace

api::Result handleGeoRefresh(const api::Request&) {
  const RunResult r = refreshGeoData();
  if (r.error) return api::Failure(500, r.error.message(), "log", r.out);
  return api::Reply::json(200, GeoRefreshReply{true, r.out});
}

}  // namespace zyt::objects
