#pragma once
// Render refusals: the enabled rules the compiler leaves out of the ruleset,
// or out of one chain, rather than render them wider than written. Predicted
// from the saved configuration with the compiler's own placement, exclusion
// and interface-scope functions, then merged with the last render's report
// and the match advisories into the one list the statistics route shows.
//
// Pure apart from reading the interface roles and the last render's report;
// works on copies, keeps nothing, writes nothing.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "firewall/compiler/gateway_facts.h"
#include "firewall/compiler/iface_resolver.h"
#include "model/firewall_v2.h"
#include "objects/zones.h"
#include "firewall/compiler/render_report.h"

namespace zyt::diagnostics {

// At most one refusal per enabled rule, in rule order, then one per enabled
// NAT rule left out of the NAT table; `cfg` is not changed.
std::vector<firewall::RuleRenderRefusal> detectRenderRefusals(
    const firewall::FirewallConfigV2& cfg, const firewall::IfaceResolver& resolver);

// The rule is placed into no chain.
std::optional<firewall::RuleRenderRefusal> noChainRefusal(const firewall::FirewallRuleV2& rule);

// A named zone, source side first, that does not exist.
std::optional<firewall::RuleRenderRefusal> zoneMissingRefusal(const firewall::FirewallRuleV2& rule,
                                                              const objects::ZoneMap& zones);

// A named zone, source side first, that exists and has no interfaces.
std::optional<firewall::RuleRenderRefusal> zoneEmptyRefusal(const firewall::FirewallRuleV2& rule,
                                                            const objects::ZoneMap& zones);

// A forward copy that would have to arrive and leave on one and the same
// interface; partial when other copies of the rule survive.
std::optional<firewall::RuleRenderRefusal> hairpinRefusal(const firewall::FirewallRuleV2& rule,
                                                          const objects::ZoneMap& zones);

// A zone and the interfaces field that share no interface, or are inverted
// together: no line in the chains where they meet (partial when the rule has
// lines elsewhere).
std::optional<firewall::RuleRenderRefusal> ifaceConflictRefusal(
    const firewall::FirewallRuleV2& rule, const objects::ZoneMap& zones);

// A statement the compiler cannot write (statementsSecond of rule_marks.h):
// a gateway, reply-to or shaper pipe that does not exist, a DSCP value that
// is none; the rule is not rendered.
std::optional<firewall::RuleRenderRefusal> statementRefusal(const firewall::FirewallRuleV2& rule,
                                                            const firewall::FirewallConfigV2& cfg,
                                                            const firewall::GatewayFacts& gateways);

// A pass rule whose existing gateway cannot take effect (gateway_facts.h):
// the rule is loaded, its traffic leaves by the main routing table, so
// partial. `gateways` are the facts of the configuration that holds `rule`.
std::optional<firewall::RuleRenderRefusal> gatewayRefusal(const firewall::FirewallRuleV2& rule,
                                                          const firewall::GatewayFacts& gateways);

// Detected refusals, then the last render's refusals of other rules, then
// the match advisories of rules refused by neither.
std::vector<firewall::RuleRenderRefusal> allRenderRefusals(const firewall::FirewallConfigV2& cfg,
                                                           const firewall::IfaceResolver& resolver);

// A copy with the load state of every entry that is not an advisory:
// "partial", else "pending_apply" when the rule still has lines loaded, else
// "not_loaded".
std::vector<firewall::RuleRenderRefusal> classifyRenderRefusals(
    std::vector<firewall::RuleRenderRefusal> refusals, const std::set<std::string>& liveIds);

// Render refusals, match advisories (the "rendered" entries); order kept.
std::pair<std::vector<firewall::RuleRenderRefusal>, std::vector<firewall::RuleRenderRefusal>>
splitMatchAdvisories(std::vector<firewall::RuleRenderRefusal> entries);

}  // namespace zyt::diagnostics
