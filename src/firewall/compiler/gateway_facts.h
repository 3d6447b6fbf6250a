#pragma once
// What the gateways of a configuration do to its rules: the gateway whose
// mark routes each rule's packets, or why none can; whether the appliance's
// own traffic is rerouted after the output chain saw it; whether the table
// needs its routing chains. The rule renderer, the routing chains
// (policy_routing.h) and the NAT table read these once per render through
// GatewayFacts; the refusal analysis asks the same questions.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "firewall/compiler/render_report.h"
#include "model/firewall_v2.h"
#include "model/object_records.h"
#include "objects/zones.h"

namespace zyt::firewall {

// The gateway whose mark routes a rule's packets; none for a rule that names
// no gateway, names one that does not exist (the rule is then not rendered,
// statementsSecond of rule_marks.h), is not an enabled pass rule, or whose
// gateway cannot take effect, which `refusal` then says (field "gateway").
struct RuleGateway {
  const objects::GatewayDef* gateway = nullptr;
  Refusal refusal;
};
// `gateways` is gatewaysMap of the configuration's gateways; `zones` the
// zone map as rendered.
// With `rules` (the configuration's list, which holds `rule`), a quick rule
// before it in a chain it routes in that tests a tag, which no routing copy
// can, refuses the gateway too, as a tag test on the rule itself does.
RuleGateway ruleGateway(const FirewallRuleV2& rule,
                        const std::map<std::string, objects::GatewayDef>& gateways,
                        const objects::ZoneMap& zones,
                        const std::vector<FirewallRuleV2>* rules = nullptr);

// The gateway's next hop is an IPv6 address.
bool gatewayIsIPv6(const objects::GatewayDef& gw);

// A match a routing copy cannot test as its filter line does ("the tag
// \"x\"", "its connection or rate limit"; hook_table.h), or "".
std::string untestableBeforeRouting(const FirewallRuleV2& rule);

// No packet matches both rules' destination ports: each names its ports,
// and none meets the other's on a protocol both name.
bool portsApart(const FirewallRuleV2& a, const FirewallRuleV2& b, const FirewallConfigV2& cfg);

// The gateway facts of one configuration, with `zones` its zone map as
// rendered. Both must outlive the facts, which keep pointers into them.
class GatewayFacts {
 public:
  GatewayFacts(const FirewallConfigV2& cfg, const objects::ZoneMap& zones);
  GatewayFacts(const GatewayFacts&) = delete;
  GatewayFacts& operator=(const GatewayFacts&) = delete;

  // Gateway name → gateway (gatewaysMap).
  const std::map<std::string, objects::GatewayDef>& gateways() const { return gateways_; }
  // ruleGateway of a rule, with the configuration's list; a rule of that
  // list (by address) is answered from the facts.
  RuleGateway of(const FirewallRuleV2& rule) const;
  // Some enabled rule's gateway takes effect on the appliance's own
  // traffic, or a reply-to rule in input marks connections whose replies
  // take the mark back: the output hook then judges such packets by the
  // interface chosen before the reroute.
  bool reroutesOwnTraffic() const { return rerouted_; }
  // Some enabled rule's gateway takes effect, or some enabled rule sets a
  // reply-to mark.
  bool needsRouteChains() const { return routeChains_; }
  // The gateways some enabled rule sends the appliance's own traffic by.
  const std::set<std::string>& ownTrafficGateways() const { return ownTraffic_; }
  // The fwmarks of the existing gateways enabled reply-to rules name.
  const std::set<uint32_t>& replyMarks() const { return replyMarks_; }

  // The refusal of a rule whose output copy tests the interface or zone its
  // packets leave by, while a gateway rule may reroute packets it matches
  // (its protocol and ports meet the rule's) or replies are rerouted; none
  // otherwise, and none for a rule whose own gateway takes effect.
  Refusal outputEgressRefusal(const FirewallRuleV2& rule) const;

 private:
  const FirewallConfigV2& cfg_;
  const objects::ZoneMap& zones_;
  std::map<std::string, objects::GatewayDef> gateways_;
  std::vector<RuleGateway> byRule_;  // parallel to cfg_.rules
  std::set<std::string> ownTraffic_;
  std::set<uint32_t> replyMarks_;
  std::vector<const FirewallRuleV2*> ownTrafficRules_;  // gateway rules placed in output
  bool replyToInInput_ = false;
  bool rerouted_ = false;
  bool routeChains_ = false;
};

}  // namespace zyt::firewall
