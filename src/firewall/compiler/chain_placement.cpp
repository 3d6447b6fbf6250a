#include "firewall/compiler/chain_placement.h"

#include <fmt/core.h>

#include <algorithm>

#include "firewall/compiler/expressions.h"
#include "platform/text.h"
#include "platform/ifname.h"
#include "platform/log.h"

namespace zyt::firewall {

namespace {

// Compared as views: a view tests the length before the bytes, which the
// analyses, asking for every rule, notice.
bool ingressSide(const FirewallRuleV2& rule) {
  const std::string_view d = rule.direction;
  return d == "in" || d == "both" || d.empty();
}

bool egressSide(const FirewallRuleV2& rule) {
  const std::string_view d = rule.direction;
  return d == "out" || d == "both";
}

std::string untrustedQualifier(const objects::RoleMap& roles, std::string_view match) {
  std::vector<std::string> names;
  for (std::string& name : declaredUntrustedIfaces(roles)) {
    // The role reader drops such names already; this keeps a hand-made map
    // from breaking the whole script.
    if (!validIfaceName(name)) {
      logf(
          "firewall: interface {} has role {} but a name that cannot appear in a ruleset; "
          "it is left out of the untrusted-interface match",
          text::quote(name), text::quote(roles.at(name)));
      continue;
    }
    names.push_back(std::move(name));
  }
  if (names.empty()) return "";
  std::string joined;
  if (const Error err = quoteJoin(names, joined)) {
    logf("firewall: untrusted-interface match left out: {}", err.message());
    return "";
  }
  return fmt::format("{} != {{ {} }} ", match, joined);
}

}  // namespace

bool isLocalEndpoint(const Endpoint& ep) {
  const std::string_view k = ep.kind;
  return k == "this_firewall" || k == "iface_address" || k == "loopback";
}

bool isAddressEndpoint(const Endpoint& ep) {
  const std::string_view k = ep.kind;
  return k == "host" || k == "alias" || k == "network" || k == "iface_network";
}

bool ruleIsForwarding(const FirewallRuleV2& rule) {
  return !rule.source_zones.empty() || !rule.destination_zones.empty() ||
         rule.interfaces.size() >= 2 || isAddressEndpoint(rule.destination) ||
         isAddressEndpoint(rule.source);
}

bool portSpecIsSpecific(const std::optional<PortSpec>& portSpec) {
  return portSpec && !portSpec->kind.empty() && std::string_view(portSpec->kind) != "any";
}

bool ruleMatchesOnMAC(const FirewallRuleV2& rule) {
  return std::string_view(rule.source.kind) == "mac" ||
         std::string_view(rule.destination.kind) == "mac";
}

unsigned chainMaskForRule(const FirewallRuleV2& rule) {
  const bool in = ingressSide(rule);
  const bool out = egressSide(rule);
  const bool srcLocal = isLocalEndpoint(rule.source);
  const bool dstLocal = isLocalEndpoint(rule.destination);
  bool input = false;
  bool forward = false;
  bool output = false;

  if (ruleIsDeny(rule)) {
    input = in;
    output = out;
    forward = in || out;
  } else if (srcLocal || dstLocal || !ruleIsForwarding(rule)) {
    input = in;
    output = out;
  } else {
    forward = true;
  }

  // A port or service match means transit traffic is meant too.
  if (!srcLocal && !dstLocal && !forward &&
      (portSpecIsSpecific(rule.source_port) || portSpecIsSpecific(rule.destination_port) ||
       !rule.service.empty() || !rule.service_group.empty())) {
    forward = true;
  }
  if (srcLocal && !dstLocal) {
    output = true;
    if (in) input = true;
  }
  if (dstLocal && !srcLocal) input = true;
  // Link-layer addresses are not known on the way out.
  if (ruleMatchesOnMAC(rule)) output = false;

  return (input ? 1u : 0u) | (forward ? 2u : 0u) | (output ? 4u : 0u);
}

std::vector<std::string> chainsForRule(const FirewallRuleV2& rule) {
  const unsigned mask = chainMaskForRule(rule);
  std::vector<std::string> chains;
  for (size_t i = 0; i < kBaseChains.size(); ++i) {
    if (mask & (1u << i)) chains.emplace_back(kBaseChains[i]);
  }
  return chains;
}

std::vector<const FirewallRuleV2*> rulesForChain(const std::vector<FirewallRuleV2>& rules,
                                                 std::string_view chain) {
  auto byChain = rulesByChain(rules);
  const auto it = byChain.find(chain);
  return it == byChain.end() ? std::vector<const FirewallRuleV2*>{} : std::move(it->second);
}

std::map<std::string, std::vector<const FirewallRuleV2*>, std::less<>> rulesByChain(
    const std::vector<FirewallRuleV2>& rules) {
  std::map<std::string, std::vector<const FirewallRuleV2*>, std::less<>> out;
  for (const FirewallRuleV2& rule : rules) {
    if (!rule.enabled) continue;
    for (std::string& c : chainsForRule(rule)) out[std::move(c)].push_back(&rule);
  }
  return out;
}

bool ruleComesBefore(const std::vector<FirewallRuleV2>& rules, size_t a, size_t b) {
  return rules[a].position < rules[b].position ||
         (rules[a].position == rules[b].position && a < b);
}

size_t ruleIndex(const std::vector<FirewallRuleV2>& rules, const FirewallRuleV2& rule) {
  for (size_t i = 0; i < rules.size(); ++i) {
    if (&rules[i] == &rule) return i;
  }
  return rules.size();
}

bool ipVersionsMeet(const FirewallRuleV2& a, const FirewallRuleV2& b) {
  return a.ip_version == "both" || b.ip_version == "both" || a.ip_version == b.ip_version;
}

bool ruleHasIfaceVariants(const FirewallRuleV2& rule, std::string_view chain) {
  return chain == "forward" && rule.direction == "both" && !rule.interfaces.empty();
}

std::vector<FirewallRuleV2> ruleIfaceVariants(const FirewallRuleV2& rule, std::string_view chain) {
  if (ruleHasIfaceVariants(rule, chain)) {
    FirewallRuleV2 in = rule;
    in.direction = "in";
    FirewallRuleV2 out = rule;
    out.direction = "out";
    return {std::move(in), std::move(out)};
  }
  return {rule};
}

IfaceScope ruleIfaceScope(std::string_view chain, const objects::ZoneMap& zones,
                          const FirewallRuleV2& rule) {
  IfaceScope s;
  s.ingress = objects::resolveZonesToIfaces(rule.source_zones, zones);
  s.egress = objects::resolveZonesToIfaces(rule.destination_zones, zones);

  if (rule.source.kind == "iface_network" && !rule.source.iface.empty() &&
      rule.source_zones.empty() && s.ingress.empty()) {
    s.ingress = {rule.source.iface};
  }
  if (rule.destination.kind == "iface_network" && !rule.destination.iface.empty() &&
      rule.destination_zones.empty() && s.egress.empty() && chain != "input") {
    s.egress = {rule.destination.iface};
  }
  if (!rule.interfaces.empty()) {
    const bool egressSide = chain == "output" || (chain == "forward" && rule.direction == "out");
    const std::vector<std::string>& zoneNames =
        egressSide ? rule.destination_zones : rule.source_zones;
    std::vector<std::string>& side = egressSide ? s.egress : s.ingress;
    if (zoneNames.empty()) {
      side = rule.interfaces;
      s.egressFromInterfaces = egressSide;
    } else if (rule.invert_interface) {
      s.conflict = fmt::format(
          "invert_interface with both {} zones and the interfaces field on the {} side has no "
          "one reading (outside the zone, or inside it but off those interfaces)",
          egressSide ? "destination" : "source", egressSide ? "egress" : "ingress");
    } else {
      std::vector<std::string> both;
      for (const std::string& i : side) {
        if (std::find(rule.interfaces.begin(), rule.interfaces.end(), i) != rule.interfaces.end()) {
          both.push_back(i);
        }
      }
      if (both.empty() && !side.empty()) {
        s.conflict = fmt::format(
            "the {} zones ({}) and the interfaces field ({}) share no interface, so no packet "
            "can match both",
            egressSide ? "destination" : "source", text::join(side, ", "),
            text::join(rule.interfaces, ", "));
      }
      side = std::move(both);
    }
  }
  return s;
}

bool ifaceScopePairs(std::string_view chain, const std::vector<std::string>& ingress,
                     const std::vector<std::string>& egress, const FirewallRuleV2& rule) {
  if (chain != "input" && chain != "output") return false;
  if (ingress.empty() || egress.empty()) return false;
  if (ingress.size() == 1 && egress.size() == 1 && ingress[0] == egress[0]) return false;
  const unsigned mask = chainMaskForRule(rule);
  return (mask & (mask - 1)) != 0;  // more than one chain
}

IfaceScope chainEmittedIfaceScope(std::string_view chain, const std::vector<std::string>& ingress,
                                  const std::vector<std::string>& egress,
                                  const FirewallRuleV2& rule) {
  IfaceScope s{ingress, egress};
  if (!ifaceScopePairs(chain, ingress, egress, rule)) {
    if (chain == "output") s.ingress.clear();
    if (chain == "input") s.egress.clear();
  }
  return s;
}

std::vector<std::string> declaredUntrustedIfaces(const objects::RoleMap& roles) {
  std::vector<std::string> names;  // the map iterates in byte order
  for (const auto& [name, role] : roles) {
    if (role == "wan" || role == "dmz") names.push_back(name);
  }
  return names;
}

std::string untrustedIifQualifier(const objects::RoleMap& roles) {
  return untrustedQualifier(roles, "iifname");
}

std::string untrustedOifQualifier(const objects::RoleMap& roles) {
  return untrustedQualifier(roles, "oifname");
}

std::string zoneEmptyRefusalLog(std::string_view chain, std::string_view side,
                                std::string_view zone, const FirewallRuleV2& rule) {
  const std::string q = text::quote(zone);
  if (ruleIsDeny(rule)) {
    return fmt::format(
        "SECURITY firewall: rule {} ({}) in chain {} is scoped to {} zone {}, which has NO member "
        "interfaces -- rule NOT rendered. No traffic can belong to an empty zone, so the block "
        "this rule describes is NOT in force anywhere; rendering it without the zone would block "
        "EVERY interface instead. Add the interface to zone {}.",
        logText(rule.id), logText(rule.description), chain, side, q, q);
  }
  return fmt::format(
      "firewall: rule {} ({}) in chain {} is scoped to {} zone {}, which has no member interfaces "
      "-- rule NOT rendered (rendering it would match every interface, not zone {})",
      logText(rule.id), logText(rule.description), chain, side, q, q);
}

std::string zoneMissingReason(std::string_view zone) {
  return fmt::format("zone {} does not exist, so the rule is not rendered rather than rendered "
                     "without its zone match, which would apply it to every interface.",
                     text::quote(zone));
}

void logZoneEmptyRefusal(std::string_view chain, std::string_view side, std::string_view zone,
                         const FirewallRuleV2& rule) {
  logf("{}", zoneEmptyRefusalLog(chain, side, zone, rule));
}

}  // namespace zyt::firewall
