#pragma once
// What the compiler and the diagnostics share about a rule's exclusions: the
// guard comment and its parser, the families an exclusion can be matched in,
// and the refusal of a rule whose exclusion cannot be expressed at all (the
// rule without its guard would match the traffic the administrator
// excluded).
//
// Pure functions of one rule, the alias map and an IfaceResolver. Outside a
// render the endpoint renderer resolves aliases without a render's caches.
#include <string>
#include <string_view>
#include <vector>

#include "model/endpoint.h"
#include "firewall/compiler/expressions.h"
#include "model/firewall_v2.h"
#include "firewall/compiler/iface_resolver.h"
#include "firewall/compiler/render_report.h"

namespace zyt::firewall {

// One exclusion of a rule.
struct RuleExclusion {
  const firewall::Endpoint* ep = nullptr;  // the rule's own endpoint; lives as long as the rule
  std::string key;                         // "saddr" or "daddr"
  std::string label;                       // "exclusion source" / "exclusion destination"
  std::string comment;                     // "zyt-exclude-src" / "zyt-exclude-dst"
};

// The exclusions that are set, source first. Every caller stops at the first
// exclusion with a result, so a source exclusion is reported first.
std::vector<RuleExclusion> ruleExclusions(const firewall::FirewallRuleV2& rule);

// The tag, a blank and the rule id ("zyt-exclude-src rule_12"), the whole
// text made comment-safe, so a long or odd id can never break nft's limit;
// the bare tag for a rule without id.
std::string exclusionGuardComment(const RuleExclusion& ex, const firewall::FirewallRuleV2& rule);

struct GuardSide {
  std::string side;    // "source" or "destination"
  std::string ruleId;  // the second word; may be empty
  bool isGuard = false;
};
// Recognises a guard comment in a counter listing.
GuardSide exclusionGuardSide(std::string_view comment);

// Kind neither empty nor "any".
bool endpointNarrows(const firewall::Endpoint& ep);
// An alias exclusion naming an existing "sshlockout" or "virusprot" alias,
// which may legitimately be empty: never refused, never advised on.
bool exclusionIsNoOp(const RuleExclusion& ex, const firewall::AliasMap& aliases);

struct FamilyCoverage {
  std::vector<std::string> covered;  // families in which the exclusion has a match
  std::vector<std::string> missing;
};
// Over `families` ("ip", "ip6") in their order.
// `known` as for renderEndpoint: the render's alias facts, or null.
FamilyCoverage exclusionFamilyCoverage(const RuleExclusion& ex,
                                       const std::vector<std::string>& families,
                                       const firewall::AliasMap& aliases,
                                       const firewall::IfaceResolver& resolver,
                                       const firewall::RenderAliases* known = nullptr);

// "IPv4/IPv6", "IPv6", "" for the empty list.
std::string exclusionFamLabel(const std::vector<std::string>& families);

// A rule field and a sentence; both empty when the rule may be rendered.
using ExclusionRefusal = firewall::Refusal;

// `families` is renderFamilies(rule), the passes the compiler renders the
// rule in: the compiler has them at hand, and an empty list means nothing is
// rendered and nothing refused. The first narrowing, non-no-op exclusion
// that has a match in none of them refuses the rule.
ExclusionRefusal ruleExclusionRefusal(const firewall::FirewallRuleV2& rule,
                                      const std::vector<std::string>& families,
                                      const firewall::AliasMap& aliases,
                                      const firewall::IfaceResolver& resolver,
                                      const firewall::RenderAliases* known = nullptr);

// Why the exclusion has no match in the rule's families.
std::string exclusionRefusalReason(const RuleExclusion& ex,
                                   const std::vector<std::string>& families,
                                   const firewall::AliasMap& aliases,
                                   const firewall::IfaceResolver& resolver);

}  // namespace zyt::firewall
