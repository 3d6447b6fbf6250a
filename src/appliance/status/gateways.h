#pragma once
// The default gateways as the kernel's routes name them, each with one ping.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// One row per default route, in the kernel's order, named GW1, GW2, ...; an
// address that parses is pinged once. False when the routes cannot be
// listed or read.
bool readGateways(std::vector<GatewayInfo>& out);

}  // namespace zyt::appliance

ZYT_JSON_EXTERN(zyt::appliance::GatewayInfo);
