#include "diagnostics/render_refusals.h"

#include <fmt/core.h>

#include <set>
#include <string>

#include "firewall/compiler/chain_placement.h"
#include "firewall/compiler/hook_table.h"
#include "diagnostics/transit_advisories.h"
#include "firewall/compiler/exclusions.h"
#include "firewall/compiler/inspection_redirects.h"
#include "diagnostics/never_match.h"
#include "objects/effective_roles.h"
#include "firewall/compiler/gateway_facts.h"
#include "firewall/compiler/render_nat.h"
#include "firewall/compiler/render_rule.h"
#include "firewall/compiler/rule_marks.h"
#include "platform/text.h"

namespace zyt::diagnostics {

using firewall::FirewallRuleV2;
using firewall::RuleRenderRefusal;

namespace {

RuleRenderRefusal refusal(const FirewallRuleV2& rule, std::string field, std::string reason) {
  RuleRenderRefusal r;
  r.rule_id = rule.id;
  r.description = rule.description;
  r.field = std::move(field);
  r.reason = std::move(reason);
  r.state = "not_loaded";  // provisional: the statistics route marks the load state
  r.severity = firewall::refusalSeverity(rule);
  return r;
}

}  // namespace

std::optional<RuleRenderRefusal> noChainRefusal(const FirewallRuleV2& rule) {
  if (!firewall::chainsForRule(rule).empty()) return std::nullopt;
  return refusal(rule, "direction", ruleRendersNowhere(rule));
}

std::optional<RuleRenderRefusal> zoneMissingRefusal(const FirewallRuleV2& rule,
                                                    const objects::ZoneMap& zones) {
  for (const auto& [names, side] : {std::pair{&rule.source_zones, "source"},
                                    std::pair{&rule.destination_zones, "destination"}}) {
    for (const std::string& name : *names) {
      if (zones.contains(name)) continue;
      return refusal(rule, fmt::format("{} zone {}", side, text::quote(name)),
                     firewall::zoneMissingReason(name));
    }
  }
  return std::nullopt;
}

std::optional<RuleRenderRefusal> zoneEmptyRefusal(const FirewallRuleV2& rule,
                                                  const objects::ZoneMap& zones) {
  std::string side = "source";
  std::optional<std::string> empty = objects::zoneHasNoInterfaces(rule.source_zones, zones);
  if (!empty) {
    side = "destination";
    empty = objects::zoneHasNoInterfaces(rule.destination_zones, zones);
  }
  if (!empty) return std::nullopt;
  const std::string& name = *empty;
  return refusal(
      rule, fmt::format("{} zone {}", side, text::quote(name)),
      fmt::format("zone {} has no member interfaces, so no traffic can belong to it and this rule "
                  "{}. It is not rendered at all: emitting it without the zone would apply it to "
                  "EVERY interface instead of to {}. Assign the zone's interface in Firewall > "
                  "Zones.",
                  text::quote(name),
                  firewall::ruleIsDeny(rule) ? "blocks nothing" : "permits nothing", name));
}

std::optional<RuleRenderRefusal> hairpinRefusal(const FirewallRuleV2& rule,
                                                const objects::ZoneMap& zones) {
  if (rule.invert_interface) return std::nullopt;
  size_t copies = 0, hairpins = 0;
  std::string iface;
  for (const std::string& chain : firewall::chainsForRule(rule)) {
    for (const FirewallRuleV2& copy : firewall::ruleIfaceVariants(rule, chain)) {
      ++copies;
      if (chain != "forward") continue;
      const firewall::IfaceScope scope = firewall::ruleIfaceScope(chain, zones, copy);
      if (firewall::ifacesAreHairpin(scope.ingress, scope.egress)) {
        ++hairpins;
        iface = scope.ingress[0];
      }
    }
  }
  if (hairpins == 0) return std::nullopt;
  const std::string q = text::quote(iface);
  RuleRenderRefusal r = refusal(
      rule, "interface scope",
      fmt::format("this rule resolves to iifname {} together with oifname {}, so a packet would "
                  "have to arrive on {} and leave via {} to match it. That happens when one side "
                  "is scoped by a zone and the other by the Interfaces field or an \"Interface "
                  "network\" endpoint on the same interface. Scope one side to a different zone "
                  "or interface.",
                  q, q, iface, iface));
  r.partial = hairpins < copies;
  return r;
}

// A zone and the interfaces field that share no interface, or an inverted
// pair of them (chain_placement.h): no line in the chains where they meet.
std::optional<RuleRenderRefusal> ifaceConflictRefusal(const FirewallRuleV2& rule,
                                                      const objects::ZoneMap& zones) {
  size_t copies = 0, conflicts = 0;
  std::string why;
  for (const std::string& chain : firewall::chainsForRule(rule)) {
    for (const FirewallRuleV2& copy : firewall::ruleIfaceVariants(rule, chain)) {
      ++copies;
      const firewall::IfaceScope scope = firewall::ruleIfaceScope(chain, zones, copy);
      if (scope.conflict.empty()) continue;
      ++conflicts;
      if (why.empty()) why = scope.conflict;
    }
  }
  if (conflicts == 0) return std::nullopt;
  RuleRenderRefusal r =
      refusal(rule, "interface scope", why + ", so the rule is not rendered where they meet.");
  r.partial = conflicts < copies;
  return r;
}

std::optional<RuleRenderRefusal> gatewayRefusal(const FirewallRuleV2& rule,
                                                const firewall::GatewayFacts& gateways) {
  const firewall::RuleGateway g = gateways.of(rule);
  if (!g.refusal) return std::nullopt;
  RuleRenderRefusal r = refusal(rule, g.refusal.field, g.refusal.reason);
  r.partial = true;
  return r;
}

std::optional<RuleRenderRefusal> inspectionPartRefusal(const FirewallRuleV2& rule,
                                                       const firewall::FirewallConfigV2& cfg,
                                                       const objects::ZoneMap& zones) {
  const firewall::Refusal r = firewall::inspectionRefusal(rule, cfg, zones);
  if (!r) return std::nullopt;
  RuleRenderRefusal out = refusal(rule, r.field, r.reason);
  out.partial = true;
  return out;
}

std::optional<RuleRenderRefusal> outputEgressPartRefusal(const FirewallRuleV2& rule,
                                                         const firewall::GatewayFacts& gateways) {
  const firewall::Refusal r = gateways.outputEgressRefusal(rule);
  if (!r) return std::nullopt;
  RuleRenderRefusal out = refusal(rule, r.field, r.reason);
  out.partial = firewall::chainsForRule(rule).size() > 1;
  return out;
}

// A match the hook of one of the rule's filter chains cannot test: that
// chain's line is not rendered (hook_table.h).
std::optional<RuleRenderRefusal> hookPartRefusal(const FirewallRuleV2& rule) {
  const std::vector<std::string> chains = firewall::chainsForRule(rule);
  for (const std::string& chain : chains) {
    const auto row = firewall::firstUntestable(rule, firewall::hookOf(chain, false, false));
    if (!row) continue;
    RuleRenderRefusal r = refusal(
        rule, std::string(firewall::matchKindName(row->kind)),
        fmt::format("the rule's {} match cannot be tested at the {} hook ({}), so its {} line "
                    "is not rendered.",
                    firewall::matchKindName(row->kind), chain, row->why, chain));
    r.partial = chains.size() > 1;
    return r;
  }
  return std::nullopt;
}

std::optional<RuleRenderRefusal> statementRefusal(const FirewallRuleV2& rule,
                                                  const firewall::FirewallConfigV2& cfg,
                                                  const firewall::GatewayFacts& gateways) {
  for (const std::string& family : firewall::renderFamilies(rule)) {
    const firewall::StatementParts s =
        firewall::statementsSecond(rule, family, cfg, gateways.gateways());
    if (!s.ok()) return refusal(rule, s.field(), s.reason());
  }
  return std::nullopt;
}

std::vector<RuleRenderRefusal> detectRenderRefusals(const firewall::FirewallConfigV2& cfg,
                                                    const firewall::IfaceResolver& resolver) {
  const objects::ZoneMap zones =
      objects::zonesMapAsRendered(cfg.zones, objects::effectiveIfaceRoles());
  const firewall::AliasMap aliases = objects::aliasesMap(cfg.aliases);
  const firewall::GatewayFacts gateways(cfg, zones);

  std::vector<RuleRenderRefusal> out;
  for (const FirewallRuleV2& rule : cfg.rules) {
    if (!rule.enabled) continue;
    std::optional<RuleRenderRefusal> r = noChainRefusal(rule);
    if (!r) {
      const firewall::ExclusionRefusal ex = firewall::ruleExclusionRefusal(
          rule, firewall::renderFamilies(rule), aliases, resolver);
      if (ex) r = refusal(rule, ex.field, ex.reason);
    }
    if (!r) r = zoneMissingRefusal(rule, zones);
    if (!r) r = zoneEmptyRefusal(rule, zones);
    // Before the partial ones: such a rule has no line at all.
    if (!r) r = statementRefusal(rule, cfg, gateways);
    if (!r) {
      if (const firewall::Refusal os = firewall::sourceOSRefusal(rule)) {
        r = refusal(rule, os.field, os.reason);
      }
    }
    if (!r) r = hairpinRefusal(rule, zones);
    if (!r) r = ifaceConflictRefusal(rule, zones);
    if (!r) r = outputEgressPartRefusal(rule, gateways);
    if (!r) r = hookPartRefusal(rule);
    if (!r) r = gatewayRefusal(rule, gateways);
    if (!r) r = inspectionPartRefusal(rule, cfg, zones);
    if (r) out.push_back(std::move(*r));
  }
  for (objects::NATRule nat : cfg.nat) {
    if (!nat.enabled) continue;
    if (const firewall::Refusal refused = firewall::natRuleRefusal(nat)) {
      out.push_back(firewall::notLoadedRefusal(nat.id, nat.description, refused.field,
                                               refused.reason,
                                               std::string(firewall::kNATRefusalSeverity)));
    }
  }
  return out;
}

std::vector<RuleRenderRefusal> allRenderRefusals(const firewall::FirewallConfigV2& cfg,
                                                 const firewall::IfaceResolver& resolver) {
  std::vector<RuleRenderRefusal> out = detectRenderRefusals(cfg, resolver);
  std::set<std::string> reported;
  for (const RuleRenderRefusal& r : out) reported.insert(r.rule_id);
  for (RuleRenderRefusal& r : firewall::renderSnapshotRefusals(reported, cfg)) {
    reported.insert(r.rule_id);
    out.push_back(std::move(r));
  }
  for (RuleRenderRefusal& r : transitMatchAdvisories(cfg, reported, resolver)) {
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<RuleRenderRefusal> classifyRenderRefusals(std::vector<RuleRenderRefusal> refusals,
                                                      const std::set<std::string>& liveIds) {
  for (RuleRenderRefusal& r : refusals) {
    if (r.state == "rendered") continue;
    r.state = r.partial                   ? "partial"
              : liveIds.contains(r.rule_id) ? "pending_apply"
                                            : "not_loaded";
  }
  return refusals;
}

std::pair<std::vector<RuleRenderRefusal>, std::vector<RuleRenderRefusal>> splitMatchAdvisories(
    std::vector<RuleRenderRefusal> entries) {
  std::pair<std::vector<RuleRenderRefusal>, std::vector<RuleRenderRefusal>> out;
  for (RuleRenderRefusal& e : entries) {
    (e.state == "rendered" ? out.second : out.first).push_back(std::move(e));
  }
  return out;
}

}  // namespace zyt::diagnostics
