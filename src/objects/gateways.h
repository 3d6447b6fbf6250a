#pragma once
// Gateways: next hops that chosen traffic leaves through. Each owns a packet
// mark and a routing table of its own; a policy rule sends packets with the
// mark to the table, whose only route is a default route via the gateway.
// The confirmed apply installs them; the API only saves them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/firewall_v2.h"
#include "model/object_records.h"
#include "platform/error.h"
#include "platform/json.h"

namespace zyt::objects {

// The mark pool; the table of a mark is kFirstGatewayTable + (mark - pool start).
inline constexpr uint32_t kFirstGatewayMark = 0x1000;
inline constexpr uint32_t kLastGatewayMark = 0x1FFF;
inline constexpr int64_t kFirstGatewayTable = 1000;
// The policy rules read a gateway's bits of the packet mark alone (the low
// 16), so the bits the firewall's other marks set ride along unharmed.
inline constexpr std::string_view kGatewayMarkMask = "0xffff";

// The text ip and the stored records use for an address, an IPv4-mapped one
// as dotted IPv4 (ip refuses the mapped form); nothing for a non-address.
std::optional<std::string> canonicalIP(std::string_view text);

// An interface name that reaches ip's argument vector: the name rule of the
// rulesets, and never a word ip could read as an option.
Error checkRouteInterface(std::string_view name);

// The name, the interface and the next hop; the record is left as it is.
Error validateGateway(const GatewayDef& gw);

// The lowest free mark of the pool and its table; {0, 0} when all are taken.
struct GatewayAllocation {
  uint32_t fwmark = 0;
  int64_t table_id = 0;
};
GatewayAllocation allocFwmark(const std::vector<GatewayDef>& gateways);

// The ids of the rules whose `gateway` or `reply_to` is the name.
std::vector<std::string> rulesUsingGateway(const json::Slice<firewall::FirewallRuleV2>& rules,
                                           const std::string& name);

// Every rule, enabled or not, whose `gateway` or `reply_to` is `from` names
// `to` instead, and so does every gateway group that lists it.
void renameGatewayInRules(json::Slice<firewall::FirewallRuleV2>& rules, const std::string& from,
                          const std::string& to);
void renameGatewayInGroups(json::Slice<GatewayGroup>& groups, const std::string& from,
                           const std::string& to);

// The system's own default routes as gateways ("auto_" + device, mark and
// table 0), one per distinct next hop and device, in line order.
std::vector<GatewayDef> parseDefaultRoutes(std::string_view ipOutput);
// The same from the live IPv4 default routes; empty when ip fails.
std::vector<GatewayDef> detectSystemGateways();

// First removes the policy rules and table routes of the gateway range that
// no configured gateway owns (those of deleted gateways). Then, for each
// gateway in order: flush its table, add the default route, replace its
// policy rule; an IPv6 next hop does all of it in the IPv6 family. Stops at
// the first failure and returns it (else a failed clean-up); a stored record
// that fails its checks is refused before any ip call for it.
Error applyGatewayRoutes(const std::vector<GatewayDef>& gateways);

// One interface of the editor's listing.
struct IfaceInfo {
  std::string name;
  bool up = false;
  json::Slice<std::string> addrs;     // null when the interface has none
  json::Slice<std::string> networks;  // "192.168.1.1/24", in the order of addrs

  static constexpr std::string_view jsonName = "ifaceInfo";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{
        field("name", &IfaceInfo::name),
        field("up", &IfaceInfo::up),
        field("addrs", &IfaceInfo::addrs),
        field("networks", &IfaceInfo::networks),
    };
  }
};

// Every interface in the kernel's order with its addresses.
Error listInterfaces(std::vector<IfaceInfo>& out);

}  // namespace zyt::objects

ZYT_JSON_EXTERN(zyt::objects::IfaceInfo);
