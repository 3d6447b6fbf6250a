#include "firewall/compiler/render_nat.h"

#include <fmt/core.h>

#include "firewall/compiler/expressions.h"
#include "firewall/compiler/hook_table.h"
#include "firewall/compiler/policy_routing.h"
#include "objects/nat_rules.h"
#include "platform/text.h"
#include "platform/log.h"

namespace zyt::firewall {

namespace {

using objects::NATRule;

constexpr std::string_view kNatStmt = "    ";

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::string protocolMatch(std::string_view protocol) {
  if (protocol == "tcp") return "meta l4proto tcp";
  if (protocol == "udp") return "meta l4proto udp";
  if (protocol == "tcp/udp") return "meta l4proto { tcp, udp }";
  return "";
}

std::string commentPart(std::string_view description) {
  if (description.empty()) return "";
  return "comment " + text::quote(sanitizeComment(description));
}

std::string ifacePart(std::string_view word, std::string_view iface) {
  if (iface.empty()) return "";
  return fmt::format("{} {}", word, text::quote(iface));
}

// The chains a rule's kind writes into, for the report.
std::vector<std::string> natChains(std::string_view kind) {
  std::vector<std::string> chains;
  const bool known = objects::natKindHasDNAT(kind) || objects::natKindHasSNAT(kind);
  if (objects::natKindHasDNAT(kind) || !known) chains.push_back("prerouting");
  if (objects::natKindHasSNAT(kind) || !known) chains.push_back("postrouting");
  return chains;
}

// The address matches of the rule's two sides, or, when neither side has an
// address, the family alone: an inet table otherwise hands the line the
// other family's packets too.
std::string addressMatches(const NATRule& rule, std::string_view srcKey, std::string_view dstKey) {
  const std::string matches = join({endpointToNftSimple(rule.source, srcKey),
                                    endpointToNftSimple(rule.destination, dstKey)});
  if (!matches.empty()) return matches;
  return objects::natRuleFamily(rule) == "ip6" ? "meta nfproto ipv6" : "meta nfproto ipv4";
}

std::string portMatch(const NATRule& rule) {
  if (rule.dest_port.empty()) return "";
  const bool th = rule.protocol.empty() || rule.protocol == "any" || rule.protocol == "tcp/udp";
  return fmt::format("{} dport {{ {} }}", th ? "th" : rule.protocol, rule.dest_port);
}

}  // namespace

Refusal natRuleRefusal(NATRule& rule) {
  const Error err = objects::validateNATRule(rule);
  if (!err) return {};
  return {"nat rule", "It was left out of the NAT table: " + err.message() + ".", err.message()};
}

std::string endpointToNftSimple(const Endpoint& ep, std::string_view key) {
  const auto addr = objects::natEndpointAddress(ep);
  if (!addr) return "";
  return fmt::format("{} {} {}", addr->family, key, addr->text);
}

namespace {

// The line's matches as they mean at `hook` (hook_table.h), joined with the
// rest; "" when one cannot be written there.
std::string natLine(Hook hook, const std::vector<std::pair<MatchKind, std::string>>& matches,
                    const std::vector<std::string>& rest) {
  std::vector<std::string> parts;
  for (const auto& [kind, part] : matches) {
    if (part.empty()) continue;
    Built<std::string> b = matchAtHook(kind, hook, part);
    if (!b.ok()) return "";
    parts.push_back(std::move(b.value));
  }
  parts.insert(parts.end(), rest.begin(), rest.end());
  return join(parts);
}

}  // namespace

std::string renderDNATLine(const NATRule& rule) {
  std::string target = "counter dnat " + objects::natRuleFamily(rule) + " to ";
  const auto to = objects::natHostAddress(rule.translated_address);
  const std::string addr = to ? to->text : rule.translated_address;
  if (rule.translated_port.empty()) {
    target += addr;
  } else if (to && to->family == "ip6") {
    target += fmt::format("[{}]:{}", addr, rule.translated_port);
  } else {
    target += fmt::format("{}:{}", addr, rule.translated_port);
  }
  return natLine(Hook::NatPre,
                 {{MatchKind::Ingress, ifacePart("iifname", rule.interface)},
                  {MatchKind::Address, addressMatches(rule, "saddr", "daddr")},
                  {MatchKind::Protocol, protocolMatch(rule.protocol)},
                  {MatchKind::Protocol, portMatch(rule)}},
                 {target, commentPart(rule.description)});
}

std::string renderSNATLine(const NATRule& rule) {
  if (rule.kind == "one_to_one") {
    // The inside host's own traffic, leaving as the outside address: the
    // inbound half read backwards.
    const auto external = rule.destination.kind == "host"
                              ? objects::natHostAddress(rule.destination.value)
                              : std::nullopt;
    const auto internal = objects::natHostAddress(rule.translated_address);
    if (!external || !internal) return "";
    return natLine(Hook::NatPost,
                   {{MatchKind::Egress, ifacePart("oifname", rule.interface)},
                    {MatchKind::Address, fmt::format("{} saddr {}", internal->family, internal->text)},
                    {MatchKind::Address, endpointToNftSimple(rule.source, "daddr")},
                    {MatchKind::Protocol, protocolMatch(rule.protocol)}},
                   {"counter", fmt::format("snat {} to {}", external->family, external->text),
                    commentPart(rule.description)});
  }
  std::string target = "masquerade";
  if (const auto to = objects::natHostAddress(rule.translated_address)) {
    target = fmt::format("snat {} to {}", to->family, to->text);
  }
  // The ports the rule names: without them it would translate every port.
  return natLine(Hook::NatPost,
                 {{MatchKind::Egress, ifacePart("oifname", rule.interface)},
                  {MatchKind::Address, addressMatches(rule, "saddr", "daddr")},
                  {MatchKind::Protocol, protocolMatch(rule.protocol)},
                  {MatchKind::Protocol, portMatch(rule)}},
                 {"counter", target, commentPart(rule.description)});
}

std::string renderNATTableWith(std::string_view masqueradeLine, const FirewallConfigV2& cfg,
                               NATRenderNotes notes) {
  std::vector<NATRule> rules;
  for (const NATRule& stored : cfg.nat) {
    if (!stored.enabled) continue;
    NATRule rule = stored;
    if (const Refusal refused = natRuleRefusal(rule)) {
      logf("firewall: NAT rule {} left out: {}", logText(stored.id), refused.log);
      if (notes.report) notes.report->note(stored.id, refused);
      if (notes.absent && !stored.id.empty()) (*notes.absent)[stored.id] = natChains(stored.kind);
      continue;
    }
    rules.push_back(std::move(rule));
  }
  const std::vector<std::string> gatewaySources = gatewaySourceNATLines(cfg, notes.gateways);
  if (rules.empty() && masqueradeLine.empty() && gatewaySources.empty()) {
    return "";
  }

  std::string out = "\n";
  auto line = [&out](std::string_view indent, std::string_view text) {
    out += indent;
    out += text;
    out += '\n';
  };
  line("", "table inet zyt_nat {");
  line("  ", "chain prerouting {");
  line(kNatStmt, "type nat hook prerouting priority dstnat; policy accept;");
  for (const NATRule& r : rules) {
    if (objects::natKindHasDNAT(r.kind)) line(kNatStmt, renderDNATLine(r));
  }
  line("  ", "}");
  line("  ", "chain postrouting {");
  line(kNatStmt, "type nat hook postrouting priority srcnat; policy accept;");
  for (const NATRule& r : rules) {
    if (!objects::natKindHasSNAT(r.kind)) continue;
    const std::string snat = renderSNATLine(r);
    if (snat.empty()) {
      logf("firewall: NAT rule {}: outbound half left out: a one-to-one rule needs its "
           "destination to be the outside host address",
           logText(r.id));
      continue;
    }
    line(kNatStmt, snat);
  }
  if (!masqueradeLine.empty()) line(kNatStmt, masqueradeLine);
  for (const std::string& l : gatewaySources) line(kNatStmt, l);
  line("  ", "}");
  line("", "}");
  return out;
}

}  // namespace zyt::firewall
