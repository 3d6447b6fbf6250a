#pragma once
// Exclusions that are rendered and loaded but do something other than the
// administrator expects: one that covers the whole address space (its guard
// returns every packet of the chain), one that names exactly the rule's own
// endpoint (the rule can never match), and one that, on a rule rendered in
// both families, currently has addresses of one family only (the other
// family's copy runs without a guard).
//
// Pure functions of one rule, the alias map and, for the family gap, the
// configuration and an IfaceResolver. Endpoints are rendered outside a
// render, so no render's caches are touched.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/compiler/exclusions.h"
#include "model/endpoint.h"
#include "firewall/compiler/expressions.h"
#include "model/firewall_v2.h"
#include "firewall/compiler/iface_resolver.h"
#include "firewall/compiler/render_report.h"

namespace zyt::diagnostics {

// "exclusion spares every packet" or "exclusion cancels this rule", the
// first found; whole-address-space exclusions are looked for on both sides
// before an exclusion equal to the rule's endpoint.
std::optional<firewall::RuleRenderRefusal> exclusionCancelsRuleAdvisory(
    const firewall::FirewallRuleV2& rule, const firewall::AliasMap& aliases);

// An exclusion whose members change at run time and currently reach fewer
// families than the rule's body renders in.
std::optional<firewall::RuleRenderRefusal> exclusionFamilyGapAdvisory(
    const firewall::FirewallRuleV2& rule, const firewall::FirewallConfigV2& cfg,
    const firewall::AliasMap& aliases, const firewall::IfaceResolver& resolver);

// "0.0.0.0/0" or "::/0" once surrounding white space is removed.
bool isDefaultRouteCIDR(std::string_view text);

// A host or network that is a default route, or an existing alias with such
// an entry. Unknown aliases and kind "any" do not count.
bool endpointCoversEverything(const firewall::Endpoint& ep, const firewall::AliasMap& aliases);

// The families of `families`, in order, in which the rule's own matches
// (endpoints, protocol, user groups) are expressible.
std::vector<std::string> ruleBodyFamilies(const firewall::FirewallRuleV2& rule,
                                          const std::vector<std::string>& families,
                                          const firewall::FirewallConfigV2& cfg,
                                          const firewall::AliasMap& aliases,
                                          const firewall::IfaceResolver& resolver);
bool ruleBodyRendersFamily(const firewall::FirewallRuleV2& rule, std::string_view family,
                           const firewall::FirewallConfigV2& cfg,
                           const firewall::AliasMap& aliases,
                           const firewall::IfaceResolver& resolver);

// Renders in the family: a non-empty match, or an endpoint that does not
// narrow at all.
bool endpointRendersInFamily(const firewall::Endpoint& ep, std::string_view key,
                             std::string_view family, bool invert,
                             const firewall::AliasMap& aliases,
                             const firewall::IfaceResolver& resolver);

// Alias, interface address, interface network and this-firewall exclusions,
// whose members change at run time. Hosts and networks of the wrong family
// are a refusal or simply written that way, not a gap to advise on.
bool exclusionFamilyGapIsReportable(const firewall::RuleExclusion& ex);

// The members of `missing`, in its order, that are also in `body`.
std::vector<std::string> intersectFamilies(const std::vector<std::string>& missing,
                                           const std::vector<std::string>& body);

// The exclusion as the subject of a sentence ("exclusion source alias "x"").
std::string exclusionSubject(const firewall::RuleExclusion& ex);

// What to change so the exclusion gains addresses of the gap family.
std::string exclusionFamilyGapFix(const firewall::RuleExclusion& ex, std::string_view gapLabel);

}  // namespace zyt::diagnostics
