#include "firewall/compiler/gateway_facts.h"

#include <fmt/core.h>

#include <algorithm>

#include "firewall/compiler/chain_placement.h"
#include "firewall/compiler/hook_table.h"
#include "firewall/compiler/rule_marks.h"
#include "firewall/compiler/service_matches.h"
#include "platform/netaddr.h"
#include "platform/text.h"

namespace zyt::firewall {

namespace {

Refusal gatewayRefused(std::string reason) { return {"gateway", std::move(reason), {}}; }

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

constexpr unsigned kInputBit = 1u << 0;
constexpr unsigned kOutputBit = 1u << 2;
static_assert(kBaseChains[0] == "input" && kBaseChains[2] == "output");

bool placedInOutput(const FirewallRuleV2& rule) {
  return (chainMaskForRule(rule) & kOutputBit) != 0;
}

// The interfaces the rule's output copy tests as its packets' way out.
std::vector<std::string> outputEgress(const FirewallRuleV2& rule, const objects::ZoneMap& zones) {
  const IfaceScope asked = ruleIfaceScope("output", zones, rule);
  return chainEmittedIfaceScope("output", asked.ingress, asked.egress, rule).egress;
}

// The destination port ranges a rule matches on, by protocol ("tcp",
// "udp"); none known (every port, or an alias) when the map is empty.
std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> portRanges(
    const FirewallRuleV2& rule, const FirewallConfigV2& cfg) {
  const ServiceOverride eff = effectiveServiceOverride(rule, cfg);
  std::vector<std::pair<int64_t, int64_t>> ranges;
  if (!eff.ports.empty()) {
    for (const std::string& item : text::split(eff.ports, ",")) {
      const std::string_view t = text::trimSpace(item);
      const size_t dash = t.find('-');
      int64_t lo = 0;
      int64_t hi = 0;
      if (text::atoi(t.substr(0, dash), lo) ||
          (dash != std::string_view::npos && text::atoi(t.substr(dash + 1), hi))) {
        return {};
      }
      ranges.emplace_back(lo, dash == std::string_view::npos ? lo : hi);
    }
  } else if (rule.service.empty() && rule.service_group.empty() && rule.destination_port) {
    const PortSpec& p = *rule.destination_port;
    if (p.kind == "single") ranges.emplace_back(p.port, p.port);
    if (p.kind == "range") ranges.emplace_back(p.from, p.to);
  }
  if (ranges.empty()) return {};
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> out;
  if (eff.protocol == "tcp" || eff.protocol == "tcp/udp") out["tcp"] = ranges;
  if (eff.protocol == "udp" || eff.protocol == "tcp/udp") out["udp"] = ranges;
  return out;
}

}  // namespace

// No packet matches both rules' destination ports: each names its ports,
// and none of one protocol meets one of the other's.
bool portsApart(const FirewallRuleV2& a, const FirewallRuleV2& b, const FirewallConfigV2& cfg) {
  const auto pa = portRanges(a, cfg);
  const auto pb = portRanges(b, cfg);
  if (pa.empty() || pb.empty()) return false;
  for (const auto& [proto, ra] : pa) {
    const auto it = pb.find(proto);
    if (it == pb.end()) continue;
    for (const auto& [alo, ahi] : ra) {
      for (const auto& [blo, bhi] : it->second) {
        if (alo <= bhi && blo <= ahi) return false;
      }
    }
  }
  return true;
}

bool gatewayIsIPv6(const objects::GatewayDef& gw) {
  const auto ip = net::parseIP(gw.next_hop_ip);
  return ip && !ip->is4();
}

static std::optional<HookRow> untestableRoutingRow(const FirewallRuleV2& rule) {
  for (const std::string& chain : chainsForRule(rule)) {
    if (chain == "input") continue;
    if (auto row = firstUntestable(rule, hookOf(chain, true, false))) return row;
  }
  return std::nullopt;
}

std::string untestableBeforeRouting(const FirewallRuleV2& rule) {
  const std::optional<HookRow> row = untestableRoutingRow(rule);
  if (!row) return "";
  if (row->kind == MatchKind::Tag) return "the tag " + text::quote(rule.match_tag);
  return "its " + std::string(matchKindName(row->kind));
}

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
  if (const std::optional<HookRow> row = untestableRoutingRow(rule)) {
    return {nullptr, gatewayRefused(fmt::format(
                         "this rule's {} match cannot be tested where gateway marks are set ({}), "
                         "so gateway {} does not route its traffic rather than route packets "
                         "the rule does not decide.",
                         matchKindName(row->kind), row->why, name))};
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

GatewayFacts::GatewayFacts(const FirewallConfigV2& cfg, const objects::ZoneMap& zones)
    : cfg_(cfg), zones_(zones), gateways_(gatewaysMap(cfg.gateways)) {
  byRule_.reserve(cfg.rules.size());
  bool replyToInInput = false;
  for (const FirewallRuleV2& r : cfg.rules) {
    byRule_.push_back(ruleGateway(r, gateways_, zones_, &cfg.rules));
    if (byRule_.back().gateway) {
      routeChains_ = true;
      if (placedInOutput(r)) {
        ownTraffic_.insert(byRule_.back().gateway->name);
        ownTrafficRules_.push_back(&r);
      }
    }
    if (!r.enabled || r.reply_to.empty()) continue;
    const auto it = gateways_.find(r.reply_to);
    if (it == gateways_.end()) continue;
    routeChains_ = true;
    replyMarks_.insert(it->second.fwmark);
    // The firewall's replies on connections a reply-to rule marked in input
    // take the connection's mark back in route_output, and move with it.
    if ((chainMaskForRule(r) & kInputBit) != 0) replyToInInput = true;
  }
  rerouted_ = !ownTraffic_.empty() || replyToInInput;
  replyToInInput_ = replyToInInput;
}

RuleGateway GatewayFacts::of(const FirewallRuleV2& rule) const {
  const std::vector<FirewallRuleV2>& rules = cfg_.rules;
  if (!rules.empty() && &rule >= rules.data() && &rule < rules.data() + rules.size()) {
    return byRule_[static_cast<size_t>(&rule - rules.data())];
  }
  return ruleGateway(rule, gateways_, zones_, &rules);
}

Refusal GatewayFacts::outputEgressRefusal(const FirewallRuleV2& rule) const {
  if (!rerouted_ || !placedInOutput(rule)) return {};
  // A gateway rule's egress holds its gateway's interface: the packets it
  // moves match it before and after the move alike.
  if (of(rule).gateway) return {};
  const std::vector<std::string> egress = outputEgress(rule, zones_);
  if (egress.empty()) return {};
  // Only packets a gateway rule may move leave by another interface than
  // the output chain saw.
  if (!replyToInInput_ &&
      std::none_of(ownTrafficRules_.begin(), ownTrafficRules_.end(), [&](const FirewallRuleV2* g) {
        return ipVersionsMeet(*g, rule) && !portsApart(*g, rule, cfg_);
      })) {
    return {};
  }
  return {"interface scope",
          fmt::format("this rule judges the firewall's own traffic by the interface it leaves "
                      "by ({}), and a gateway rule reroutes that traffic after the output "
                      "chain has seen the interface first chosen, so the rule is not rendered "
                      "rather than applied to packets by an interface they may not leave by. "
                      "Match the destination address instead, or leave the egress side open.",
                      text::join(egress, ", ")),
          {}};
}

}  // namespace zyt::firewall
