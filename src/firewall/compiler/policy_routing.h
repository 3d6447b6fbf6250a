#pragma once
// Policy routing in the user table. The filter chains run after the routing
// decision, so the gateway mark a rule sets there changes no route. The mark
// is therefore set before the decision as well: for forwarded traffic in the
// chain "prerouting" (mangle priority), for the appliance's own traffic in
// the route chain "route_output", which has the kernel route the packet
// again when its mark changed. Each holds a copy of its filter chain's
// rules, in the same order, up to the last rule whose gateway takes effect:
// a quick rule before it ends the marking as it ends the filter chain. A copy
// carries every match of its rule and judges only a connection's first
// packet, as the filter rules do (the filter chain accepts established
// connections first); the connection mark keeps the route it gave, so the
// later packets follow it. Tags are set only in the filter chains: a rule
// that tests one routes nothing, and neither does a gateway rule after such
// a quick rule; each is a reported refusal (ruleGateway, gateway_facts.h).
//
// Replies never take a rule's mark there; those of connections a reply-to
// rule marked get the connection's mark back, so they leave by its gateway.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/compiler/expressions.h"
#include "firewall/compiler/gateway_facts.h"
#include "firewall/compiler/iface_resolver.h"
#include "model/firewall_v2.h"
#include "objects/zones.h"

namespace zyt::firewall {

// The chains the routing copies stand in, beside the filter chain each copies.
inline constexpr std::string_view kRoutePrerouting = "prerouting";  // copies forward
inline constexpr std::string_view kRouteOutput = "route_output";    // copies output

// The statements of the routing chain that copies `filterChain` ("forward"
// or "output"), without indentation and without the chain's type line.
// `sorted` are the filter chain's rules in its order; `cfg` holds the zones
// as rendered, `zones` is their zonesMap and `gateways` their facts, all
// made once by the caller for every chain.
std::vector<std::string> routeChainLines(std::string_view filterChain,
                                         const std::vector<const FirewallRuleV2*>& sorted,
                                         const FirewallConfigV2& cfg, const AliasMap& aliases,
                                         const IfaceResolver& resolver,
                                         const RenderAliases* known,
                                         const objects::ZoneMap& zones,
                                         const GatewayFacts& gateways);

// The NAT postrouting lines that give the appliance's own traffic a gateway
// reroutes the address of the gateway's interface: its source was chosen on
// the main table's route, before the mark moved it, and the other uplink's
// address is not answered by the gateway's side. One line per gateway that
// some enabled rule routes the appliance's own traffic through; forwarded
// traffic, and a source the interface holds, are left as they are. `facts`
// are those of the render, when it made them; null: made here.
std::vector<std::string> gatewaySourceNATLines(const FirewallConfigV2& cfg,
                                               const GatewayFacts* facts = nullptr);

}  // namespace zyt::firewall
