#include "objects/api/geo_api.h"

#include "platform/json.h"
#include "platform/process.h"
#include "platform/root.h"

namespace zyt::objects {

namespace {

constexpr const char* kGeoUpdateScript = "/opt/zyt-os/scripts/zyt-geoip-update.sh";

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
  RunOptions opts;
  opts.argv = {sysPath(kGeoUpdateScript)};
  opts.combinedOutput = true;
  // The script downloads the country data: minutes, not the default seconds.
  opts.timeout = std::chrono::minutes(10);
  const RunResult r = runProcess(opts);
  if (r.error) return api::Failure(500, r.error.message(), "log", r.out);
  return api::Reply::json(200, GeoRefreshReply{true, r.out});
}

}  // namespace zyt::objects
