#include "diagnostics/transit_advisories.h"

#include <fmt/core.h>

#include <algorithm>

#include "firewall/compiler/chain_placement.h"
#include "diagnostics/exclusion_advisories.h"
#include "diagnostics/never_match.h"
#include "firewall/compiler/expressions.h"
#include "firewall/compiler/service_matches.h"
#include "objects/effective_roles.h"
#include "platform/text.h"

namespace zyt::diagnostics {

using firewall::Endpoint;
using firewall::FirewallRuleV2;
using firewall::RuleRenderRefusal;

std::optional<RuleRenderRefusal> serviceGroupNarrowingAdvisory(
    const FirewallRuleV2& rule, const firewall::FirewallConfigV2& cfg) {
  const firewall::ServiceGroupNarrowing n = firewall::serviceGroupNarrowing(rule, cfg);
  if (n.leftOut.empty()) return std::nullopt;
  const std::string proto = text::toUpper(n.protocol);
  const std::string other = n.protocol == "tcp" ? "UDP" : "TCP";
  RuleRenderRefusal adv;
  adv.rule_id = rule.id;
  adv.description = rule.description;
  adv.field = "service group";
  adv.headline = fmt::format("matches only the {} services of group {}", proto, n.group);
  adv.reason = fmt::format(
      "service group {} also holds the {} service(s) {}, and this is a {} rule, so its line "
      "matches only the group's {} ports: the {} ones are not matched (before, a {} rule took "
      "every member's ports as {} ports). To match them too, set the rule's protocol to "
      "tcp/udp (each member then matches on its own protocol) or add a {} rule for them.",
      text::quote(n.group), other, text::join(n.leftOut, ", "), proto, proto, other, proto,
      proto, other);
  adv.state = "rendered";
  adv.severity = "advisory";
  return adv;
}

namespace {

bool shareAChain(const FirewallRuleV2& a, const FirewallRuleV2& b) {
  const std::vector<std::string> ca = firewall::chainsForRule(a);
  for (const std::string& c : firewall::chainsForRule(b)) {
    if (std::find(ca.begin(), ca.end(), c) != ca.end()) return true;
  }
  return false;
}

}  // namespace

std::optional<RuleRenderRefusal> tagReplacedAdvisory(const FirewallRuleV2& rule,
                                                     const firewall::FirewallConfigV2& cfg) {
  if (rule.match_tag.empty()) return std::nullopt;
  const std::vector<FirewallRuleV2>& rules = cfg.rules;
  const size_t self = firewall::ruleIndex(rules, rule);
  if (self == rules.size()) return std::nullopt;
  // Only a setting rule before this one can have tagged the packet it tests.
  auto setsBefore = [&](size_t i) {
    const FirewallRuleV2& r = rules[i];
    return i != self && r.enabled && !r.quick && !r.set_tag.empty() &&
           firewall::ruleComesBefore(rules, i, self) && firewall::ipVersionsMeet(r, rule) &&
           shareAChain(r, rule);
  };
  for (size_t s = 0; s < rules.size(); ++s) {
    if (!setsBefore(s) || rules[s].set_tag != rule.match_tag) continue;
    for (size_t o = 0; o < rules.size(); ++o) {
      if (!setsBefore(o) || rules[o].set_tag == rule.match_tag ||
          !firewall::ruleComesBefore(rules, s, o) || !firewall::ipVersionsMeet(rules[s], rules[o]) ||
          !shareAChain(rules[s], rules[o])) {
        continue;
      }
      RuleRenderRefusal adv;
      adv.rule_id = rule.id;
      adv.description = rule.description;
      adv.field = "match_tag";
      adv.headline = fmt::format("tag {} may be replaced before this rule tests it",
                                 text::quote(rule.match_tag));
      adv.reason = fmt::format(
          "a packet carries one tag, the last one set: rule {} tags it {}, but the later rule {} "
          "tags what it matches {}, so on packets both match this rule does not see the tag {}. "
          "Make the rules' traffic apart, or test the tag the later rule sets.",
          text::quote(rules[s].id), text::quote(rule.match_tag), text::quote(rules[o].id),
          text::quote(rules[o].set_tag), text::quote(rule.match_tag));
      adv.state = "rendered";
      adv.severity = "advisory";
      return adv;
    }
  }
  return std::nullopt;
}

std::vector<RuleRenderRefusal> transitMatchAdvisories(const firewall::FirewallConfigV2& cfg,
                                                      const std::set<std::string>& reported,
                                                      const firewall::IfaceResolver& resolver) {
  // The zones as the compiler sees them at render time, on a private copy.
  firewall::FirewallConfigV2 filled = cfg;
  filled.zones = objects::cloneZones(cfg.zones);
  objects::fillEmptyBuiltinZonesQuiet(filled, objects::effectiveIfaceRoles());
  const objects::ZoneMap zones = objects::zonesMap(filled.zones);
  const firewall::AliasMap aliases = objects::aliasesMap(filled.aliases);

  std::vector<RuleRenderRefusal> out;
  for (const FirewallRuleV2& rule : filled.rules) {
    if (!rule.enabled || reported.count(rule.id)) continue;
    std::optional<RuleRenderRefusal> adv = localDestTransitAdvisory(rule, zones);
    if (!adv) adv = exclusionCancelsRuleAdvisory(rule, aliases);
    if (!adv) adv = exclusionFamilyGapAdvisory(rule, filled, aliases, resolver);
    if (!adv) adv = serviceGroupNarrowingAdvisory(rule, filled);
    if (!adv) adv = tagReplacedAdvisory(rule, filled);
    if (adv) out.push_back(std::move(*adv));
  }
  return out;
}

}  // namespace zyt::diagnostics
