#include "firewall/compiler/policy_routing.h"

#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "firewall/compiler/chain_placement.h"
#include "firewall/compiler/render_rule.h"
#include "firewall/compiler/rule_marks.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/netaddr.h"

namespace zyt::firewall {

namespace {

Refusal gatewayRefused(std::string reason) { return {"gateway", std::move(reason), {}}; }

// A match a routing copy cannot test as its filter line does: tags are set
// only in the filter chains, after the routing decision.
std::string untestableBeforeRouting(const FirewallRuleV2& rule) {
  if (!rule.match_tag.empty()) return "the tag " + text::quote(rule.match_tag);
  return "";
}

// The first quick rule before `rule` in `chain` that decides by what its
// routing copy cannot test: gateway marks after it would route packets the
// filter chain leaves to that rule.
const FirewallRuleV2* undecidableBefore(const FirewallRuleV2& rule, std::string_view chain,
                                        const std::vector<FirewallRuleV2>& rules) {
  const size_t self = ruleIndex(rules, rule);
  if (self == rules.size()) return nullptr;
  for (size_t i = 0; i < rules.size(); ++i) {
    const FirewallRuleV2& r = rules[i];
    if (i == self || !r.enabled || !r.quick || !ruleComesBefore(rules, i, self)) continue;
    if (untestableBeforeRouting(r).empty() || !ipVersionsMeet(r, rule)) continue;
    const std::vector<std::string> chains = chainsForRule(r);
    if (std::find(chains.begin(), chains.end(), chain) != chains.end()) return &r;
  }
  return nullptr;
}

bool gatewayIsIPv6(const objects::GatewayDef& gw) {
  const auto ip = net::parseIP(gw.next_hop_ip);
  return ip && !ip->is4();
}

}  // namespace

RuleGateway ruleGateway(const FirewallRuleV2& rule,
                        const std::map<std::string, objects::GatewayDef>& gateways,
                        const objects::ZoneMap& zones, const std::vector<FirewallRuleV2>* rules) {
  if (!rule.enabled || rule.action != "pass" || rule.gateway.empty()) return {};
  const std::string name = text::quote(rule.gateway);
  const auto it = gateways.find(rule.gateway);
  // Such a rule is not rendered at all (statementsSecond says why).
  if (it == gateways.end()) return {};
  const objects::GatewayDef& gw = it->second;
  const bool v6 = gatewayIsIPv6(gw);
  if ((rule.ip_version == "ipv4" && v6) || (rule.ip_version == "ipv6" && !v6)) {
    return {nullptr, gatewayRefused(fmt::format(
                         "gateway {} routes {} traffic only and this rule matches {} traffic "
                         "only, so its traffic leaves by the main routing table.",
                         name, v6 ? "IPv6" : "IPv4", v6 ? "IPv4" : "IPv6"))};
  }
  if (!rule.match_tag.empty()) {
    return {nullptr, gatewayRefused(fmt::format(
                         "this rule tests the tag {}, which rules set only after the routing "
                         "decision, so gateway {} cannot route its traffic.",
                         text::quote(rule.match_tag), name))};
  }
  bool routed = false;
  for (const std::string& chain : chainsForRule(rule)) {
    if (chain == "input") continue;
    routed = true;
    if (const FirewallRuleV2* first = rules ? undecidableBefore(rule, chain, *rules) : nullptr) {
      return {nullptr, gatewayRefused(fmt::format(
                           "the quick rule {} before this one in the {} chain decides by {}, "
                           "which the routing decision cannot test, so gateway {} would route "
                           "packets that rule decides; it does not route this rule's traffic.",
                           text::quote(first->id), chain, untestableBeforeRouting(*first), name))};
    }
    for (const FirewallRuleV2& copy : ruleIfaceVariants(rule, chain)) {
      const IfaceScope asked = ruleIfaceScope(chain, zones, copy);
      const IfaceScope scope = chainEmittedIfaceScope(chain, asked.ingress, asked.egress, copy);
      const bool listed =
          std::find(scope.egress.begin(), scope.egress.end(), gw.interface) != scope.egress.end();
      const bool inverted = copy.invert_interface && asked.egressFromInterfaces;
      if (!asked.conflict.empty() || scope.egress.empty() || listed != inverted) continue;
      return {nullptr, gatewayRefused(fmt::format(
                           "this rule matches only traffic that leaves by {}{}, and gateway {} "
                           "sends it out by {}, where the rule would no longer match it. Add {} "
                           "to the rule's destination zone or interfaces, or leave the egress "
                           "side open.",
                           inverted ? "an interface other than " : "",
                           text::join(scope.egress, ", "), name, text::quote(gw.interface),
                           text::quote(gw.interface)))};
    }
  }
  if (!routed) {
    return {nullptr, gatewayRefused(fmt::format(
                         "this rule is placed only in the input chain: its traffic is for the "
                         "firewall itself, which gateway {} cannot route.",
                         name))};
  }
  return {&gw, {}};
}

namespace {

bool placedInOutput(const FirewallRuleV2& rule) {
  constexpr unsigned kOutputBit = 1u << 2;
  static_assert(kBaseChains[0] == "input" && kBaseChains[2] == "output");
  return (chainMaskForRule(rule) & kOutputBit) != 0;
}

// The interfaces the rule's output copy tests as its packets' way out.
std::vector<std::string> outputEgress(const FirewallRuleV2& rule, const objects::ZoneMap& zones) {
  const IfaceScope asked = ruleIfaceScope("output", zones, rule);
  return chainEmittedIfaceScope("output", asked.ingress, asked.egress, rule).egress;
}

// The gateways some enabled rule sends the appliance's own traffic by.
std::set<std::string> ownTrafficGateways(const FirewallConfigV2& cfg,
                                         const objects::ZoneMap& zones) {
  const auto gateways = gatewaysMap(cfg.gateways);
  std::set<std::string> names;
  for (const FirewallRuleV2& r : cfg.rules) {
    const RuleGateway g = ruleGateway(r, gateways, zones, &cfg.rules);
    if (g.gateway && placedInOutput(r)) names.insert(g.gateway->name);
  }
  return names;
}

}  // namespace

bool reroutesOwnTraffic(const FirewallConfigV2& cfg, const objects::ZoneMap& zones) {
  if (!ownTrafficGateways(cfg, zones).empty()) return true;
  // The firewall's replies on connections a reply-to rule marked in input
  // take the connection's mark back in route_output, and move with it.
  const auto gateways = gatewaysMap(cfg.gateways);
  return std::any_of(cfg.rules.begin(), cfg.rules.end(), [&](const FirewallRuleV2& r) {
    if (!r.enabled || r.reply_to.empty() || !gateways.contains(r.reply_to)) return false;
    return (chainMaskForRule(r) & 1u) != 0;  // placed in input
  });
}

Refusal outputEgressRefusal(const FirewallRuleV2& rule, const FirewallConfigV2& cfg,
                            const objects::ZoneMap& zones, bool rerouted) {
  if (!rerouted || !placedInOutput(rule)) return {};
  // A gateway rule's egress holds its gateway's interface: the packets it
  // moves match it before and after the move alike.
  if (ruleGateway(rule, gatewaysMap(cfg.gateways), zones, &cfg.rules).gateway) return {};
  const std::vector<std::string> egress = outputEgress(rule, zones);
  if (egress.empty()) return {};
  return {"interface scope",
          fmt::format("this rule judges the firewall's own traffic by the interface it leaves "
                      "by ({}), and a gateway rule reroutes that traffic after the output "
                      "chain has seen the interface first chosen, so the rule is not rendered "
                      "rather than applied to packets by an interface they may not leave by. "
                      "Match the destination address instead, or leave the egress side open.",
                      text::join(egress, ", ")),
          {}};
}

bool needsRouteChains(const FirewallConfigV2& cfg, const objects::ZoneMap& zones) {
  const auto gateways = gatewaysMap(cfg.gateways);
  return std::any_of(cfg.rules.begin(), cfg.rules.end(), [&](const FirewallRuleV2& r) {
    if (!r.enabled) return false;
    if (!r.reply_to.empty() && gateways.contains(r.reply_to)) return true;
    return ruleGateway(r, gateways, zones, &cfg.rules).gateway != nullptr;
  });
}

std::vector<std::string> routeChainLines(std::string_view filterChain,
                                         const std::vector<const FirewallRuleV2*>& sorted,
                                         const FirewallConfigV2& cfg, const AliasMap& aliases,
                                         const IfaceResolver& resolver,
                                         const RenderAliases* known,
                                         const objects::ZoneMap& zones, bool rerouted) {
  // A reply takes back its connection's gateway bits, and no other bits: one
  // line per gateway that a reply-to rule names.
  const auto gateways = gatewaysMap(cfg.gateways);
  std::vector<std::string> lines;
  std::set<uint32_t> replyMarks;
  for (const FirewallRuleV2& r : cfg.rules) {
    if (!r.enabled || r.reply_to.empty()) continue;
    if (const auto it = gateways.find(r.reply_to); it != gateways.end()) {
      replyMarks.insert(it->second.fwmark);
    }
  }
  for (const uint32_t mark : replyMarks) {
    lines.push_back(fmt::format("ct direction reply ct mark and 0x{:x} == 0x{:x} {} comment "
                                "\"zyt-reply-to\"",
                                kGatewayMarkBits, mark, gatewayMarkStatement(mark)));
  }
  lines.emplace_back("ct direction reply return comment \"zyt-route-replies\"");
  std::vector<uint32_t> marks(sorted.size(), 0);
  std::set<uint32_t> routeMarks;
  size_t end = 0;  // one past the last rule whose gateway takes effect
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (const RuleGateway g = ruleGateway(*sorted[i], gateways, zones, &cfg.rules); g.gateway) {
      marks[i] = g.gateway->fwmark;
      routeMarks.insert(g.gateway->fwmark);
      end = i + 1;
    }
  }
  // A connection keeps the route its first packet was given: the copies
  // judge new connections only, as the filter chain's rules do (it accepts
  // established ones first), so they may test state, flags and limits.
  for (const uint32_t mark : routeMarks) {
    lines.push_back(fmt::format(
        "ct state established,related ct mark and 0x{:x} == 0x{:x} {} comment "
        "\"zyt-route-follow\"",
        kRouteFollowCtBits, mark << kRouteFollowCtShift, gatewayMarkStatement(mark)));
  }
  lines.emplace_back("ct state established,related return comment \"zyt-route-established\"");
  for (size_t i = 0; i < end; ++i) {
    // Neither marks nor decides by what the routing copy can test.
    if (marks[i] == 0 && (!sorted[i]->quick || !untestableBeforeRouting(*sorted[i]).empty())) continue;
    RuleRenderContext ctx{known, nullptr, marks[i], &zones, rerouted};
    for (std::string& l : renderRuleV2(*sorted[i], filterChain, cfg, aliases, resolver, ctx)) {
      lines.push_back(std::move(l));
    }
  }
  return lines;
}

std::vector<std::string> gatewaySourceNATLines(const FirewallConfigV2& cfg) {
  const auto gateways = gatewaysMap(cfg.gateways);
  const objects::ZoneMap zones = objects::zonesMap(cfg.zones);
  std::set<std::string> routing = ownTrafficGateways(cfg, zones);
  std::vector<std::string> lines;
  for (const objects::GatewayDef& listed : cfg.gateways) {
    if (!routing.erase(listed.name)) continue;  // once per name, the winning definition
    const objects::GatewayDef& gw = gateways.at(listed.name);
    std::string iface;
    if (const Error err = quoteJoin({gw.interface}, iface)) {
      logf("firewall: gateway {}: no source translation for the firewall's own traffic: {}",
           logText(gw.name), err.message());
      continue;
    }
    // The mark says nothing of the family: an IPv4 gateway's mark on a rule
    // of both families must not translate the other family's packets.
    lines.push_back(fmt::format(
        "meta nfproto {} meta mark and 0x{:x} == 0x{:x} oifname {} fib saddr type local fib "
        "saddr . oif type != local counter masquerade comment {}",
        gatewayIsIPv6(gw) ? "ipv6" : "ipv4", kGatewayMarkBits, gw.fwmark, iface,
        text::quote(sanitizeComment("zyt-gateway-source " + gw.name))));
  }
  return lines;
}

}  // namespace zyt::firewall
