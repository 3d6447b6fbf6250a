#include "diagnostics/never_match.h"

#include <fmt/core.h>

#include <algorithm>

#include "firewall/compiler/chain_placement.h"
#include "firewall/compiler/expressions.h"
#include "platform/text.h"

namespace zyt::diagnostics {

using firewall::Endpoint;
using firewall::FirewallRuleV2;
using firewall::PortSpec;
using firewall::RuleRenderRefusal;

namespace {

constexpr std::string_view kMacDestinationTail =
    "a MAC address cannot be a destination — the destination MAC of forwarded traffic is the "
    "next hop's, not the target host's. Match the host by IP address instead, and use a MAC "
    "only as a source";

}  // namespace

std::string localSourceIface(const Endpoint& ep) {
  return ep.kind == "iface_address" ? ep.iface : std::string();
}

bool zonesContainIface(const std::vector<std::string>& names, const objects::ZoneMap& zones,
                       std::string_view iface) {
  for (const std::string& name : names) {
    const auto it = zones.find(name);
    if (it == zones.end() || it->second.interfaces.empty()) return true;
    for (const std::string& member : it->second.interfaces) {
      if (member == iface) return true;
    }
  }
  return false;
}

std::string localSourceVsDestZone(const FirewallRuleV2& rule, const objects::ZoneMap& zones) {
  const std::string i = localSourceIface(rule.source);
  if (i.empty() || rule.destination_zones.empty()) return {};
  if (zonesContainIface(rule.destination_zones, zones, i)) return {};
  return fmt::format(
      "this rule can never match: source {} is the firewall's own address on {}, so such "
      "traffic leaves via {} — but destination zone {} does not include {}. Either clear the "
      "destination zone, or pick a destination zone containing {}.",
      text::quote(firewall::endpointKindLabel(rule.source)), i, i,
      text::join(rule.destination_zones, "+"), i, i);
}

std::string localDestVsSourceZone(const FirewallRuleV2& rule, const objects::ZoneMap& zones) {
  const std::string i = localSourceIface(rule.destination);
  if (i.empty() || rule.source_zones.empty()) return {};
  if (zonesContainIface(rule.source_zones, zones, i)) return {};
  return fmt::format(
      "this rule can never match: destination {} is the firewall's own address on {}, so such "
      "traffic arrives on {} — but source zone {} does not include {}. Either clear the source "
      "zone, or pick a source zone containing {}.",
      text::quote(firewall::endpointKindLabel(rule.destination)), i, i,
      text::join(rule.source_zones, "+"), i, i);
}

std::string ruleRendersNowhere(const FirewallRuleV2& rule) {
  if (!firewall::chainsForRule(rule).empty()) return {};
  if (firewall::ruleMatchesOnMAC(rule)) {
    return "this rule can never match: a MAC address is read from the link-layer header, which "
           "does not exist for traffic the firewall originates, so a MAC rule cannot apply in "
           "the outbound direction. Set Direction to \"in\" or \"both\", or match the host by IP "
           "address instead.";
  }
  return "this rule can never match: nothing it is scoped to exists in any chain the firewall "
         "evaluates, so it would not be rendered at all.";
}

std::string macOnDestinationSide(const FirewallRuleV2& rule) {
  if (rule.destination.kind == "mac") return fmt::format("destination: {}", kMacDestinationTail);
  if (rule.exclude_destination && rule.exclude_destination->kind == "mac") {
    return fmt::format("exclude destination: {}", kMacDestinationTail);
  }
  return {};
}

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
  return text::join(parts, " ");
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
      text::quote(firewall::endpointKindLabel(rule.destination)),
      text::join(rule.destination_zones, "+"), localDestChainNote(rule, zones));
  adv.state = "rendered";
  adv.severity = "advisory";
  return adv;
}

std::string impossibleRuleReason(const FirewallRuleV2& rule, const objects::ZoneMap& zones) {
  if (std::string r = localSourceVsDestZone(rule, zones); !r.empty()) return r;
  if (std::string r = localDestVsSourceZone(rule, zones); !r.empty()) return r;
  if (std::string r = ruleRendersNowhere(rule); !r.empty()) return r;
  if (std::string r = macOnDestinationSide(rule); !r.empty()) return r;
  if (auto adv = localDestTransitAdvisory(rule, zones)) return adv->reason;
  return {};
}

bool ruleChangedFrom(const std::map<std::string, FirewallRuleV2>& saved,
                     const FirewallRuleV2& rule) {
  const auto it = saved.find(rule.id);
  if (it == saved.end()) return true;
  const FirewallRuleV2& old = it->second;
  if (old.source != rule.source || old.destination != rule.destination) return true;
  if (!objects::sameStringSet(old.source_zones, rule.source_zones) ||
      !objects::sameStringSet(old.destination_zones, rule.destination_zones) ||
      !objects::sameStringSet(old.interfaces, rule.interfaces)) {
    return true;
  }
  return !old.enabled && rule.enabled;
}

bool neverMatchInputsChanged(const std::map<std::string, FirewallRuleV2>& saved,
                             const FirewallRuleV2& rule) {
  // A rule not in `saved` has changed, so it is there past this line.
  if (ruleChangedFrom(saved, rule)) return true;
  const FirewallRuleV2& old = saved.find(rule.id)->second;
  // Chain placement reads the action, direction, ports and services; the
  // destination checks read the destination exclusion and its inversion.
  return old.action != rule.action || old.direction != rule.direction ||
         old.source_port != rule.source_port || old.destination_port != rule.destination_port ||
         old.service != rule.service || old.service_group != rule.service_group ||
         old.invert_destination != rule.invert_destination ||
         old.exclude_destination != rule.exclude_destination;
}

}  // namespace zyt::diagnostics
