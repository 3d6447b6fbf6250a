#include "firewall/objects/geo_api.h"

#include "core/reply.h"
#include "core/sessions.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/root.h"

namespace zyt::objects {

namespace {

constexpr const char* kGeoUpdateScript = "/opt/zyt-os/scripts/zyt-geoip-update.sh";

struct geoRefreshReply {
  bool refreshed = false;
  std::string log;
  static constexpr std::string_view jsonName = "geoRefreshReply";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("refreshed", &geoRefreshReply::refreshed),
                      json::field("log", &geoRefreshReply::log)};
  }
};

}  // namespace

void handleGeoRefresh(const httplib::Request& req, httplib::Response& res) {
  if (!core::currentSession(req)) return core::writeErr(res, 401, "not authenticated");
  if (req.method != "POST") return core::writeMethodNotAllowed(res);
  RunOptions opts;
  opts.argv = {sysPath(kGeoUpdateScript)};
  opts.combinedOutput = true;
  const RunResult r = runProcess(opts);
  if (r.error) return core::writeErrWith(res, 500, r.error.message(), "log", r.out);
  core::writeJSON(res, 200, geoRefreshReply{true, r.out});
}

}  // namespace zyt::objects
