#pragma once
// "/api/dashboard" and its side routes: the home page's whole snapshot,
// recomputed on every request, the classifier's and geo sampler's state
// files passed on, and the default gateways with a ping each.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "appliance/interfaces.h"
#include "appliance/status/samplers.h"
#include "appliance/status/security_counters.h"
#include "appliance/status/system_info.h"
#include "core/api.h"
#include "platform/json.h"

namespace zyt::appliance {

struct SecurityCategory {
  std::string name;
  double pct = 0;
  int64_t hits = 0;

  static constexpr std::string_view jsonName = "securityCategory";
  static constexpr auto jsonFields() {
    using json::field;
    using R = SecurityCategory;
    return json::Fields{field("name", &R::name), field("pct", &R::pct), field("hits", &R::hits)};
  }
};

struct Security {
  int64_t total = 0;
  std::vector<SecurityCategory> categories;
  std::string source = "real";

  static constexpr std::string_view jsonName = "security";
  static constexpr auto jsonFields() {
    using json::field;
    using R = Security;
    return json::Fields{field("total", &R::total), field("categories", &R::categories),
                      field("source", &R::source)};
  }
};

Security buildSecurity(int64_t drops, int64_t sshFailures, int64_t bans);
std::string overallSystemStatus(const std::vector<IfaceRow>& rows);
// The note shown beside a status.
std::string systemStatusNote(const std::string& status);

struct GatewayInfo {
  std::string name, ip, interface;
  bool reachable = false;
  int64_t latency_ms = 0;

  static constexpr std::string_view jsonName = "gatewayInfo";
  static constexpr auto jsonFields() {
    using json::field;
    using R = GatewayInfo;
    return json::Fields{field("name", &R::name), field("ip", &R::ip),
                      field("interface", &R::interface), field("reachable", &R::reachable),
                      field("latency_ms", &R::latency_ms)};
  }
};

// The average echo time of `ping -q` output, rounded half up; 0 without one.
int64_t pingLatencyMS(std::string_view out);

api::Result handleDashboard(const api::Request& req);
api::Result handleTopApps(const api::Request& req);
api::Result handleGeo(const api::Request& req);
api::Result handleGateways(const api::Request& req);

}  // namespace zyt::appliance

ZYT_JSON_EXTERN(zyt::appliance::SecurityCategory);
ZYT_JSON_EXTERN(zyt::appliance::Security);
ZYT_JSON_EXTERN(zyt::appliance::GatewayInfo);
