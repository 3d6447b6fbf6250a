#include "firewall/diagnostics/transit_advisories.h"

#include <fmt/format.h>

#include <algorithm>

#include "firewall/chain_placement.h"
#include "firewall/diagnostics/exclusion_advisories.h"
#include "firewall/diagnostics/never_match.h"
#include "firewall/expressions.h"
#include "firewall/objects/iface_roles.h"
#include "platform/gotext.h"

namespace zyt::diagnostics {

using firewall::Endpoint;
using firewall::FirewallRuleV2;
using firewall::RuleRenderRefusal;

std::string localDestPinnedIface(const Endpoint& ep) {
  if (std::string i = localSourceIface(ep); !i.empty()) return i;
  if (ep.kind == "loopback") return "lo";
  return {};
}

bool destZoneContradictsLocalDest(const FirewallRuleV2& rule, const objects::ZoneMap& zones) {
  const std::string i = localDestPinnedIface(rule.destination);
  if (i.empty()) return false;
  if (!zonesContainIface(rule.destination_zones, zones, i)) return true;
  return !rule.source_zones.empty() && !zonesContainIface(rule.source_zones, zones, i);
}

std::string localDestChainNote(const FirewallRuleV2& rule, const objects::ZoneMap& zones) {
  const std::vector<std::string> chains = firewall::chainsForRule(rule);
  const auto has = [&](std::string_view c) {
    return std::find(chains.begin(), chains.end(), c) != chains.end();
  };
  const bool input = has("input"), forward = has("forward"), output = has("output");

  std::vector<std::string> parts;
  if (forward) {
    parts.emplace_back(
        "The forward copy of this rule renders that address together with the zone's oifname "
        "and counts 0 forever.");
  }
  if (input) {
    const firewall::IfaceScope asked = firewall::ruleIfaceScope("input", zones, rule);
    const firewall::IfaceScope emitted =
        firewall::chainEmittedIfaceScope("input", asked.ingress, asked.egress, rule);
    if (!emitted.egress.empty()) {
      parts.emplace_back(
          "The input copy carries the zone's oifname too, which the input chain has no egress "
          "interface to satisfy, so that copy counts 0 rather than counting traffic to the "
          "firewall the rule was never scoped to.");
    } else if (forward || output) {
      parts.emplace_back(
          "The input copy carries no oifname at all (the input chain has no egress interface), "
          "so the destination zone is dropped from it and it matches traffic to the firewall "
          "from wherever the source scope allows -- any packets counted on this rule belong to "
          "that copy, not to forwarded traffic.");
    } else {
      parts.emplace_back(
          "Only an input-chain line is rendered, and the input chain has no egress interface, "
          "so the destination zone is dropped from it entirely: what is loaded matches traffic "
          "to the firewall regardless of that zone.");
    }
  }
  if (output) {
    parts.emplace_back(
        "The output copy matches only traffic the firewall itself sends, never traffic passing "
        "through it.");
  }
  if (parts.empty()) {
    return "No copy of this rule is rendered into a chain that carries forwarded traffic.";
  }
  return go::join(parts, " ");
}

std::optional<RuleRenderRefusal> localDestTransitAdvisory(const FirewallRuleV2& rule,
                                                          const objects::ZoneMap& zones) {
  if (!firewall::isLocalEndpoint(rule.destination)) return std::nullopt;
  if (firewall::isLocalEndpoint(rule.source)) return std::nullopt;
  if (rule.invert_destination) return std::nullopt;
  // Only zones that all exist with interfaces say something about the
  // egress side; an empty or unknown zone is another diagnostic's business.
  if (!objects::zonesResolveToIfaces(rule.destination_zones, zones)) return std::nullopt;
  if (!destZoneContradictsLocalDest(rule, zones)) return std::nullopt;

  RuleRenderRefusal adv;
  adv.rule_id = rule.id;
  adv.description = rule.description;
  adv.field = "destination";
  adv.reason = fmt::format(
      "destination {} is one of the firewall's OWN addresses, so only traffic addressed to the "
      "firewall can match this rule -- a packet passing THROUGH the firewall carries the "
      "address of the host it is going to, never ours. Destination zone {} describes traffic "
      "on its way OUT of the firewall, which such a packet never is. {} To filter traffic "
      "passing through the firewall, set the destination to the host, network or alias it is "
      "addressed to. To keep this rule about traffic TO the firewall, clear the destination "
      "zone.",
      go::quote(firewall::endpointKindLabel(rule.destination)),
      go::join(rule.destination_zones, "+"), localDestChainNote(rule, zones));
  adv.state = "rendered";
  adv.severity = "advisory";
  return adv;
}

std::vector<RuleRenderRefusal> transitMatchAdvisories(const firewall::FirewallConfigV2& cfg,
                                                      const std::set<std::string>& reported,
                                                      const firewall::IfaceResolver& resolver) {
  // The zones as the compiler sees them at render time, on a private copy.
  firewall::FirewallConfigV2 filled = cfg;
  filled.zones = objects::cloneZones(cfg.zones);
  objects::fillEmptyBuiltinZonesQuiet(filled, objects::effectiveIfaceRoles());
  const objects::ZoneMap zones = objects::zonesMap(filled.zones);
  firewall::AliasMap aliases;
  for (const objects::Alias& a : filled.aliases) aliases[a.name] = a;

  std::vector<RuleRenderRefusal> out;
  for (const FirewallRuleV2& rule : filled.rules) {
    if (!rule.enabled || reported.count(rule.id)) continue;
    std::optional<RuleRenderRefusal> adv = localDestTransitAdvisory(rule, zones);
    if (!adv) adv = exclusionCancelsRuleAdvisory(rule, aliases);
    if (!adv) adv = exclusionFamilyGapAdvisory(rule, filled, aliases, resolver);
    if (adv) out.push_back(std::move(*adv));
  }
  return out;
}

}  // namespace zyt::diagnostics
