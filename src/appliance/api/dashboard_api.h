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

ZYT_JSON_EXTERN(zyt::appliance::GatewayInfo);
