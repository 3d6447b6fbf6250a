#include "firewall/compiler/policy_routing.h"

#include <fmt/core.h>

#include <optional>
#include <set>

#include "firewall/compiler/render_rule.h"
#include "firewall/compiler/rule_marks.h"
#include "platform/log.h"
#include "platform/text.h"

namespace zyt::firewall {

std::vector<std::string> routeChainLines(std::string_view filterChain,
                                         const std::vector<const FirewallRuleV2*>& sorted,
                                         const FirewallConfigV2& cfg, const AliasMap& aliases,
                                         const IfaceResolver& resolver,
                                         const RenderAliases* known,
                                         const objects::ZoneMap& zones,
                                         const GatewayFacts& gateways) {
  // A reply takes back its connection's gateway bits, and no other bits: one
  // line per gateway that a reply-to rule names.
  std::vector<std::string> lines;
  for (const uint32_t mark : gateways.replyMarks()) {
    lines.push_back(fmt::format("ct direction reply ct mark and 0x{:x} == 0x{:x} {} comment "
                                "\"zyt-reply-to\"",
                                kGatewayMarkBits, mark, gatewayMarkStatement(mark)));
  }
  lines.emplace_back("ct direction reply return comment \"zyt-route-replies\"");
  std::vector<uint32_t> marks(sorted.size(), 0);
  std::set<uint32_t> routeMarks;
  size_t end = 0;  // one past the last rule whose gateway takes effect
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (const RuleGateway g = gateways.of(*sorted[i]); g.gateway) {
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
    RuleRenderContext ctx{known, nullptr, marks[i], &zones, &gateways};
    for (std::string& l : renderRuleV2(*sorted[i], filterChain, cfg, aliases, resolver, ctx)) {
      lines.push_back(std::move(l));
    }
  }
  return lines;
}

std::vector<std::string> gatewaySourceNATLines(const FirewallConfigV2& cfg,
                                               const GatewayFacts* facts) {
  std::optional<objects::ZoneMap> zones;
  std::optional<GatewayFacts> own;
  if (!facts) facts = &own.emplace(cfg, zones.emplace(objects::zonesMap(cfg.zones)));
  std::set<std::string> routing = facts->ownTrafficGateways();
  std::vector<std::string> lines;
  for (const objects::GatewayDef& listed : cfg.gateways) {
    if (!routing.erase(listed.name)) continue;  // once per name, the winning definition
    const objects::GatewayDef& gw = facts->gateways().at(listed.name);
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
