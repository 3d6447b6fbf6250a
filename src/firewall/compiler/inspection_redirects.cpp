#include "firewall/compiler/inspection_redirects.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>

#include "firewall/compiler/chain_placement.h"
#include "firewall/compiler/hook_table.h"
#include "firewall/compiler/service_matches.h"
#include "platform/log.h"
#include "platform/ports.h"
#include "platform/text.h"

namespace zyt::firewall {

namespace {

// 3129 is the image's plain-HTTP intercept port, 3130 the default listening
// port of TLS inspection.
struct Redirect {
  std::string_view protocol;  // "tcp" or "udp"
  int port;
  int to;
  std::string_view tag;
};
constexpr Redirect kWeb = {"tcp", 80, 3129, "zyt-inspect-web"};
constexpr Redirect kTLS = {"tcp", 443, 3130, "zyt-inspect-ssl"};
constexpr Redirect kDNSUdp = {"udp", 53, 53, "zyt-inspect-dns"};
constexpr Redirect kDNSTcp = {"tcp", 53, 53, "zyt-inspect-dns"};

std::vector<Redirect> redirectsOf(const FirewallRuleV2& rule) {
  std::vector<Redirect> out;
  if (rule.inspect_web_filter || rule.inspect_av) out.push_back(kWeb);
  if (rule.inspect_ssl) out.push_back(kTLS);
  if (rule.inspect_dns_filter) {
    out.push_back(kDNSUdp);
    out.push_back(kDNSTcp);
  }
  return out;
}

// Whether a line of `protocol` (effective) can carry `r`'s traffic; a
// redirect written under another protocol would not load.
bool protocolCarries(std::string_view protocol, const Redirect& r) {
  return protocol.empty() || protocol == "any" || protocol == "tcp/udp" || protocol == r.protocol;
}

bool portListHolds(std::string_view list, int port) {
  for (const std::string& item : text::split(list, ",")) {
    const std::string_view t = text::trimSpace(item);
    const size_t dash = t.find('-');
    const auto lo = ports::parsePort(t.substr(0, dash), ports::Syntax::kDigits);
    const auto hi = dash == std::string_view::npos
                        ? lo
                        : ports::parsePort(t.substr(dash + 1), ports::Syntax::kDigits);
    if (!lo || !hi) return true;  // unread: may hold it
    if (*lo <= port && port <= *hi) return true;
  }
  return false;
}

// Whether the deny rule `d` may drop traffic of redirect `r`; in doubt, yes.
bool denyMayDrop(const FirewallRuleV2& d, const FirewallConfigV2& cfg, const Redirect& r) {
  const ServiceOverride s = effectiveServiceOverride(d, cfg);
  if (!protocolCarries(s.protocol, r)) return false;
  if (!s.ports.empty()) return portListHolds(s.ports, r.port);
  if (d.service.empty() && d.service_group.empty() && d.destination_port) {
    const PortSpec& p = *d.destination_port;
    if (p.kind == "single") return p.port == r.port;
    if (p.kind == "range") return p.from <= r.port && r.port <= p.to;
  }
  return true;
}

bool placedInForward(const FirewallRuleV2& rule) {
  const std::vector<std::string> chains = chainsForRule(rule);
  return std::find(chains.begin(), chains.end(), "forward") != chains.end();
}

// Whether the two rules' forward copies arrive on disjoint interfaces: then
// no packet meets both. In doubt (either side open or inverted), they meet.
bool ingressApart(const FirewallRuleV2& a, const FirewallRuleV2& b, const objects::ZoneMap& zones) {
  if (a.invert_interface || b.invert_interface) return false;
  for (const FirewallRuleV2& ca : ruleIfaceVariants(a, "forward")) {
    for (const FirewallRuleV2& cb : ruleIfaceVariants(b, "forward")) {
      const IfaceScope sa = ruleIfaceScope("forward", zones, ca);
      const IfaceScope sb = ruleIfaceScope("forward", zones, cb);
      if (sa.ingress.empty() || sb.ingress.empty()) return false;
      for (const std::string& i : sa.ingress) {
        if (std::find(sb.ingress.begin(), sb.ingress.end(), i) != sb.ingress.end()) return false;
      }
    }
  }
  return true;
}

}  // namespace

bool ruleAsksInspection(const FirewallRuleV2& rule) { return !redirectsOf(rule).empty(); }

Refusal inspectionRefusal(const FirewallRuleV2& rule, const FirewallConfigV2& cfg,
                          const objects::ZoneMap& zones) {
  if (!rule.enabled || rule.action != "pass" || !ruleAsksInspection(rule)) return {};
  auto refused = [](std::string reason) { return Refusal{"inspection", std::move(reason), {}}; };
  if (!rule.match_tag.empty()) {
    return refused(fmt::format(
        "this rule tests the tag {}, which rules set only in the filter chains, after the "
        "redirect has chosen the traffic, so its inspection redirects are not loaded.",
        text::quote(rule.match_tag)));
  }
  if (const std::optional<HookRow> row = firstUntestable(rule, Hook::Redirect)) {
    return refused(fmt::format(
        "this rule's {} match cannot be tested where the redirect chooses its traffic ({}), so "
        "its inspection redirects are not loaded.",
        matchKindName(row->kind), row->why));
  }
  if (!rule.gateway.empty()) {
    return refused(fmt::format(
        "this rule sends its traffic by gateway {}, and its redirects would hand its web, TLS or "
        "DNS traffic to the local proxy or resolver, whose connections do not leave by that "
        "gateway, so its inspection redirects are not loaded.",
        text::quote(rule.gateway)));
  }
  const std::vector<Redirect> redirects = redirectsOf(rule);
  const size_t self = ruleIndex(cfg.rules, rule);
  if (self == cfg.rules.size()) return {};
  // An earlier quick rule decides its packets in the filter: its copy ends
  // the redirect chain for them, so it must be testable there.
  for (size_t i = 0; i < cfg.rules.size(); ++i) {
    const FirewallRuleV2& q = cfg.rules[i];
    if (i == self || !q.enabled || !q.quick || !ruleComesBefore(cfg.rules, i, self) ||
        !ipVersionsMeet(q, rule) || !placedInForward(q)) {
      continue;
    }
    const std::optional<HookRow> row = firstUntestable(q, Hook::Redirect);
    if (!row || row->kind == MatchKind::Translated) continue;
    return refused(fmt::format(
        "the quick rule {} before this one decides by its {} match, which cannot be tested "
        "where the redirect chooses its traffic ({}), so a redirect could take packets that "
        "rule decides; its inspection redirects are not loaded.",
        text::quote(q.id), matchKindName(row->kind), row->why));
  }
  // Redirected traffic is for the proxy: it passes no forward block, so no
  // block may decide traffic the redirect takes.
  for (size_t i = 0; i < cfg.rules.size(); ++i) {
    const FirewallRuleV2& d = cfg.rules[i];
    if (i == self || !d.enabled || !ruleIsDeny(d) || !ipVersionsMeet(d, rule)) continue;
    const bool before = ruleComesBefore(cfg.rules, i, self);
    // The quick rule of the two that comes first decides; of two non-quick
    // rules the later one.
    if (before ? !d.quick : rule.quick) continue;
    const std::vector<std::string> chains = chainsForRule(d);
    if (std::find(chains.begin(), chains.end(), "forward") == chains.end()) continue;
    if (ingressApart(d, rule, zones)) continue;
    for (const Redirect& r : redirects) {
      if (!denyMayDrop(d, cfg, r)) continue;
      return refused(fmt::format(
          "the {} rule {} {} this one in the forward chain may drop traffic this rule would "
          "redirect to port {}, and redirected traffic no longer passes the forward chain, so "
          "its inspection redirects are not loaded.",
          d.action, text::quote(d.id), before ? "before" : "after", r.to));
    }
  }
  return {};
}

std::vector<std::string> renderInspectionRedirects(const FirewallConfigV2& cfg,
                                                   const AliasMap& aliases,
                                                   const IfaceResolver& resolver,
                                                   RuleRenderContext ctx) {
  std::vector<std::string> lines;
  std::optional<objects::ZoneMap> madeHere;
  const objects::ZoneMap& zones =
      ctx.zones ? *ctx.zones : madeHere.emplace(objects::zonesMap(cfg.zones));
  // In the filter's order: a quick rule of the forward chain without a
  // redirect of its own decides its packets there, so its copy ends this
  // chain for them before any later rule's redirect.
  std::vector<const FirewallRuleV2*> order;
  for (const FirewallRuleV2& rule : cfg.rules) {
    if (rule.enabled) order.push_back(&rule);
  }
  std::stable_sort(order.begin(), order.end(), [](const FirewallRuleV2* a, const FirewallRuleV2* b) {
    return a->position < b->position;
  });
  std::vector<bool> redirecting(order.size(), false);
  size_t end = 0;  // one past the last rule with redirects
  for (size_t i = 0; i < order.size(); ++i) {
    const FirewallRuleV2& rule = *order[i];
    if (rule.action != "pass" || !ruleAsksInspection(rule)) continue;
    if (const Refusal r = inspectionRefusal(rule, cfg, zones)) {
      logf("firewall: inspection redirects of rule {} left out: {}", logText(rule.id), r.reason);
      if (ctx.report) ctx.report->note(rule.id, r);
      continue;
    }
    redirecting[i] = true;
    end = i + 1;
  }
  auto decided = [&](const FirewallRuleV2& rule) {
    if (!rule.quick || !placedInForward(rule) || firstUntestable(rule, Hook::Redirect)) return;
    RuleRenderContext lineCtx = ctx;
    const std::string tail =
        "return comment " + text::quote(sanitizeComment("zyt-inspect-decided " + rule.id));
    lineCtx.redirect = tail;
    for (std::string& l : renderRuleV2(rule, "forward", cfg, aliases, resolver, lineCtx)) {
      lines.push_back(std::move(l));
    }
  };
  for (size_t i = 0; i < end; ++i) {
    const FirewallRuleV2& rule = *order[i];
    if (!redirecting[i]) {
      decided(rule);
      continue;
    }
    const std::string protocol = effectiveServiceOverride(rule, cfg).protocol;
    for (const Redirect& r : redirectsOf(rule)) {
      // A rule of another protocol has no such traffic to redirect.
      if (!protocolCarries(protocol, r)) continue;
      // "th": nft refuses a "udp dport" after the rule's own "meta l4proto
      // { tcp, udp }" as a conflict of protocols.
      const std::string tail = fmt::format(
          "fib daddr type != local meta l4proto {} th dport {} redirect to :{} comment {}",
          r.protocol, r.port, r.to,
          text::quote(sanitizeComment(fmt::format("{} {}", r.tag, rule.description))));
      RuleRenderContext lineCtx = ctx;
      lineCtx.redirect = tail;
      for (std::string& l : renderRuleV2(rule, "forward", cfg, aliases, resolver, lineCtx)) {
        lines.push_back(std::move(l));
      }
    }
    // Its other traffic it decides too, uninspected by any later redirect.
    if (i + 1 < end) decided(rule);
  }
  return lines;
}

}  // namespace zyt::firewall
