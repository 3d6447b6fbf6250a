#include "diagnostics/order_shadows.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <optional>

#include "diagnostics/ingress_bounds.h"
#include "firewall/compiler/exclusions.h"
#include "firewall/compiler/expressions.h"
#include "firewall/compiler/render_rule.h"
#include "platform/text.h"
#include "platform/json_codec.h"

namespace zyt::diagnostics {

using firewall::Endpoint;
using firewall::FirewallConfigV2;
using firewall::FirewallRuleV2;
using firewall::IfaceScope;

namespace {

bool emptyOrAny(std::string_view kind) { return kind.empty() || kind == "any"; }

bool inChains(const std::vector<std::string>& chains, std::string_view chain) {
  return std::find(chains.begin(), chains.end(), chain) != chains.end();
}

// Empty broad side, or a non-empty narrow side whose names all occur in it.
bool listBroaderOrEqual(const std::vector<std::string>& broad,
                        const std::vector<std::string>& narrow) {
  if (broad.empty()) return true;
  if (narrow.empty()) return false;
  return std::all_of(narrow.begin(), narrow.end(), [&](const std::string& n) {
    return std::find(broad.begin(), broad.end(), n) != broad.end();
  });
}

bool protoBroaderOrEqual(std::string_view broad, std::string_view narrow) {
  if (emptyOrAny(broad) || broad == narrow) return true;
  return broad == "tcp/udp" && (narrow == "tcp" || narrow == "udp");
}

// Each rule's copy in each chain it is placed in (index: scan order).
struct ChainCopies {
  std::vector<std::vector<std::string>> chains;
  std::array<std::vector<std::optional<ChainCopy>>, 3> byChain;
};

ChainCopies copiesOf(const std::vector<const FirewallRuleV2*>& rules,
                     const objects::ZoneMap& zones) {
  ChainCopies out;
  out.chains.reserve(rules.size());
  for (auto& v : out.byChain) v.resize(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    out.chains.push_back(firewall::chainsForRule(*rules[i]));
    for (size_t c = 0; c < firewall::kBaseChains.size(); ++c) {
      if (inChains(out.chains[i], firewall::kBaseChains[c])) {
        out.byChain[c][i] = chainCopyOf(firewall::kBaseChains[c], zones, *rules[i]);
      }
    }
  }
  return out;
}

size_t chainIndex(std::string_view chain) {
  return chain == "input" ? 0 : chain == "forward" ? 1 : 2;
}

}  // namespace

// ---- labels and single-rule tests ------------------------------------------

std::string ruleLabel(const FirewallRuleV2& r) {
  const std::string_view desc = text::trimSpace(r.description);
  if (!desc.empty()) return "\"" + std::string(desc) + "\"";
  return "id " + r.id;
}

bool ruleMatchesFamily(const FirewallRuleV2& r, std::string_view family) {
  const std::string_view v = r.ip_version;
  if (v == "both") return family == "ip" || family == "ip6";
  if (v == "ipv4") return family == "ip";
  if (v == "ipv6") return family == "ip6";
  return false;
}

bool ruleRendersFamily(const FirewallRuleV2& r, std::string_view family) {
  if (!ruleMatchesFamily(r, family)) return false;
  // A service brings its own protocol.
  if (!r.service.empty() || !r.service_group.empty()) return true;
  const std::string_view p = r.protocol;
  if (p == "icmp") return family == "ip";
  if (p == "icmpv6") return family == "ip6";
  return true;
}

std::optional<std::string> implicitIfaceBinding(const FirewallRuleV2& r, bool source) {
  const Endpoint& e = source ? r.source : r.destination;
  const auto& zones = source ? r.source_zones : r.destination_zones;
  if (e.kind != "iface_network" || e.iface.empty() || !zones.empty() || !r.interfaces.empty()) {
    return std::nullopt;
  }
  return e.iface;
}

bool ruleIsIfaceScoped(const FirewallRuleV2& r) {
  return !r.source_zones.empty() || !r.destination_zones.empty() || !r.interfaces.empty() ||
         implicitIfaceBinding(r, true) || implicitIfaceBinding(r, false);
}

bool hasUnmodelledMatchers(const FirewallRuleV2& r) {
  return !r.schedule.empty() || !r.user_groups.empty() || !r.tcp_flags.empty() ||
         !r.icmp_types.empty() || !r.dscp.empty() || r.max_states > 0 ||
         r.exclude_source.has_value() || r.exclude_destination.has_value() || r.invert_source ||
         r.invert_destination || r.invert_interface || !r.match_tag.empty() ||
         !r.source_os.empty() || !r.state_match.empty() || r.max_src_conn > 0 ||
         r.max_src_conn_rate > 0 || r.max_established > 0 || r.state_type == "synproxy";
}

ChainCopy ifaceCopyOf(std::string_view chain, const objects::ZoneMap& zones,
                      const FirewallRuleV2& rule) {
  ChainCopy c;
  c.rule = &rule;
  c.chain = chain;
  const IfaceScope asked = firewall::ruleIfaceScope(chain, zones, rule);
  c.scope = firewall::chainEmittedIfaceScope(chain, asked.ingress, asked.egress, rule);
  c.namesEmptyZone = objects::zoneHasNoInterfaces(rule.source_zones, zones) ||
                     objects::zoneHasNoInterfaces(rule.destination_zones, zones);
  const bool hairpin = chain == "forward" && !rule.invert_interface &&
                       firewall::ifacesAreHairpin(asked.ingress, asked.egress);
  const bool absentIface =
      (chain == "input" && !c.scope.egress.empty()) ||
      (chain == "output" && !c.scope.ingress.empty() && !rule.invert_interface);
  c.matchesNothing = c.namesEmptyZone || hairpin || absentIface || !asked.conflict.empty();
  return c;
}

bool narrowsByNothingLeft(bool emptyScope, const FirewallRuleV2& rule) {
  const bool zoneNarrows =
      !rule.source_zones.empty() || !rule.destination_zones.empty() || !rule.interfaces.empty();
  return zoneNarrows && emptyScope && !firewall::endpointNarrows(rule.source) &&
         !firewall::endpointNarrows(rule.destination) && emptyOrAny(rule.protocol) &&
         !firewall::portSpecIsSpecific(rule.source_port) &&
         !firewall::portSpecIsSpecific(rule.destination_port) && rule.service.empty() &&
         rule.service_group.empty() && !hasUnmodelledMatchers(rule);
}

ChainCopy chainCopyOf(std::string_view chain, const objects::ZoneMap& zones,
                      const FirewallRuleV2& rule) {
  ChainCopy c = ifaceCopyOf(chain, zones, rule);
  c.matchesNothing = c.matchesNothing ||
                     narrowsByNothingLeft(c.scope.ingress.empty() && c.scope.egress.empty(), rule);
  return c;
}

bool familyBroaderOrEqual(const FirewallRuleV2& broad, const FirewallRuleV2& narrow) {
  const bool b4 = ruleRendersFamily(broad, "ip");
  const bool b6 = ruleRendersFamily(broad, "ip6");
  if (!b4 && !b6) return false;
  return (b4 || !ruleRendersFamily(narrow, "ip")) && (b6 || !ruleRendersFamily(narrow, "ip6"));
}

bool endpointBroaderOrEqual(const Endpoint& broad, const Endpoint& narrow, bool narrowInverted) {
  if (emptyOrAny(broad.kind)) return true;
  if (narrowInverted) return false;
  return broad == narrow;
}

bool ruleBroaderOnNonIfaceAxes(const FirewallRuleV2& broad, const FirewallRuleV2& narrow) {
  if (hasUnmodelledMatchers(broad)) return false;
  if (!protoBroaderOrEqual(broad.protocol, narrow.protocol)) return false;
  return !firewall::portSpecIsSpecific(broad.source_port) &&
         !firewall::portSpecIsSpecific(broad.destination_port) && broad.service.empty() &&
         broad.service_group.empty();
}

bool ruleIfaceAxesBroaderOrEqual(const ChainCopy& broad, const ChainCopy& narrow) {
  if (broad.matchesNothing) return false;
  const bool broadUnscoped = broad.scope.ingress.empty() && broad.scope.egress.empty();
  // Unknown interfaces on the narrow side, or a narrow ingress list that is
  // inverted: only a copy bound to no interface is sure to hold them.
  if (narrow.namesEmptyZone || narrow.rule->invert_interface) return broadUnscoped;
  return listBroaderOrEqual(broad.scope.ingress, narrow.scope.ingress) &&
         listBroaderOrEqual(broad.scope.egress, narrow.scope.egress);
}

bool ruleBroaderOnNonAddressAxes(const ChainCopy& broad, const ChainCopy& narrow) {
  return ruleIfaceAxesBroaderOrEqual(broad, narrow) &&
         ruleBroaderOnNonIfaceAxes(*broad.rule, *narrow.rule);
}

bool ruleBroaderOrEqual(const ChainCopy& broad, const ChainCopy& narrow) {
  const FirewallRuleV2& b = *broad.rule;
  const FirewallRuleV2& n = *narrow.rule;
  return familyBroaderOrEqual(b, n) && ruleBroaderOnNonAddressAxes(broad, narrow) &&
         endpointBroaderOrEqual(b.source, n.source, n.invert_source) &&
         endpointBroaderOrEqual(b.destination, n.destination, n.invert_destination);
}

std::string likelyShadowReason(const std::string& label, const LikelyShadowResult& res) {
  if (res.covered.size() == res.rendered.size()) {
    if (res.usedIngressBound) {
      return fmt::format(
          "An earlier rule ({}) already matches every address this rule can see on its own "
          "network, so it almost certainly never runs. Not proven: a source routed in from a "
          "subnet behind another router on that segment, or a spoofed one, would still reach "
          "this rule. Move it above that rule, or narrow the earlier one.",
          label);
    }
    return fmt::format(
        "An earlier rule ({}) already covers every address range this rule matches, so it "
        "almost certainly never runs. Move it above that rule, or narrow the earlier one.",
        label);
  }
  std::vector<std::string> taken;
  std::vector<std::string> left;
  for (const std::string& f : res.covered) taken.push_back(firewall::famLabel(f));
  for (const std::string& f : res.rendered) {
    if (std::find(res.covered.begin(), res.covered.end(), f) == res.covered.end()) {
      left.push_back(firewall::famLabel(f));
    }
  }
  return fmt::format(
      "An earlier rule ({}) already takes every {} packet this rule could match, so only {} "
      "traffic can still reach it. Move it above that rule, or narrow the earlier one.",
      label, text::join(taken, " and "), text::join(left, " and "));
}

// ---- the scans ---------------------------------------------------------------

RuleOrderShadow shadowRecord(const FirewallRuleV2& later, std::string_view chain,
                             const FirewallRuleV2& by, std::string reason,
                             std::string_view severity) {
  RuleOrderShadow s;
  s.rule_id = later.id;
  s.chain = chain;
  s.by_rule_id = by.id;
  s.by_desc = by.description;
  s.reason = std::move(reason);
  s.severity = severity;
  return s;
}

std::string unreachableReason(const FirewallRuleV2& by) {
  return fmt::format(
      "An earlier rule ({}) matches everything this rule matches, and rules are first-match-wins "
      "— so this rule can never run. Move it above that rule, or narrow the earlier one.",
      ruleLabel(by));
}

std::vector<const FirewallRuleV2*> scanOrder(const FirewallConfigV2& cfg) {
  std::vector<const FirewallRuleV2*> rules;
  for (const FirewallRuleV2& r : cfg.rules) {
    if (r.enabled) rules.push_back(&r);
  }
  std::stable_sort(
      rules.begin(), rules.end(),
      [](const FirewallRuleV2* a, const FirewallRuleV2* b) { return a->position < b->position; });
  return rules;
}


std::vector<RuleOrderShadow> detectOrderShadowedRulesPairwise(
    const FirewallConfigV2& cfg, const firewall::IfaceResolver& ifaceState) {
  ShadowBoundCtx ctx(cfg, objects::zonesMap(cfg.zones), objects::aliasesMap(cfg.aliases),
                     ifaceState);
  const std::vector<const FirewallRuleV2*> rules = scanOrder(cfg);
  const ChainCopies copies = copiesOf(rules, ctx.zMap);
  std::vector<RuleOrderShadow> out;
  for (size_t l = 0; l < rules.size(); ++l) {
    for (const std::string& chain : copies.chains[l]) {
      const auto& inChain = copies.byChain[chainIndex(chain)];
      const ChainCopy& later = *inChain[l];
      std::optional<RuleOrderShadow> found;
      std::vector<const ChainCopy*> earlier;
      for (size_t e = 0; e < l; ++e) {
        if (inChain[e]) earlier.push_back(&*inChain[e]);
        if (!rules[e]->quick || !inChain[e]) continue;
        const ChainCopy& by = *inChain[e];
        if (ruleBroaderOrEqual(by, later)) {
          found = shadowRecord(*rules[l], chain, *rules[e], unreachableReason(*rules[e]),
                               "unreachable");
          break;
        }
        if (found) continue;
        if (auto res = likelyOrderShadow(ctx, by, later)) {
          found = shadowRecord(*rules[l], chain, *rules[e],
                               likelyShadowReason(ruleLabel(*rules[e]), *res), "likely");
        }
      }
      if (!found) found = pathOrderShadow(ctx, earlier, later);
      if (found) out.push_back(std::move(*found));
    }
  }
  return out;
}

}  // namespace zyt::diagnostics

ZYT_JSON_INSTANTIATE(zyt::diagnostics::RuleOrderShadow);
