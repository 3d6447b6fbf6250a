#include "diagnostics/counter_notes.h"

#include <algorithm>
#include <cctype>

#include "firewall/compiler/chain_placement.h"
#include "firewall/compiler/expressions.h"
#include "diagnostics/never_match.h"
#include "objects/effective_roles.h"
#include "platform/text.h"
#include "platform/json_codec.h"

namespace zyt::diagnostics {

using firewall::Endpoint;
using firewall::FirewallRuleV2;

namespace {

constexpr std::string_view kAdminAlways =
    "Management traffic (SSH/HTTP/HTTPS) to the firewall is accepted ABOVE this rule by the "
    "anti-lockout guard: from loopback, Tailscale, every LAN interface, every discovered LAN "
    "network, and any RFC1918 source that does not arrive on an interface you have given the WAN "
    "or DMZ role. This rule cannot deny that traffic. To make it deniable, give that segment's "
    "interface the DMZ (or WAN) role on the Interfaces page.";

constexpr std::string_view kDnsDhcpAlways =
    "DNS and DHCP to the firewall are accepted ABOVE this rule so the LAN cannot be blackholed: "
    "DNS from Tailscale, the LAN interfaces, the discovered LAN networks and any RFC1918 source "
    "not arriving on a WAN- or DMZ-roled interface; DHCP from the LAN interfaces. This rule "
    "cannot deny them. To make DNS deniable from a segment, give its interface the DMZ (or WAN) "
    "role on the Interfaces page.";

constexpr std::string_view kGuardYields =
    "Management/DNS traffic to the firewall is accepted above this rule for loopback, Tailscale, "
    "the LAN interfaces, the discovered LAN networks and RFC1918 sources -- but NOT on the "
    "interfaces you have given the WAN or DMZ role, where this rule does apply. A low or zero "
    "packet count means only that little traffic arrived from those segments.";

constexpr std::string_view kPartial =
    "Only the first packet of a new connection reaches this rule \u2014 an \"established,related "
    "accept\" above it (which keeps your admin session alive while rules are applied) handles "
    "the rest. A 0 packet count here is expected and does not mean the rule is broken.";

constexpr std::string_view kNoOtherCopy =
    " This rule has no other copy in the ruleset, so it can never match at all.";

constexpr std::string_view kLoopbackCopies =
    " Its other copies count 0 as well, and that is the correct result: `iifname \"lo\" accept` "
    "(zyt-admin-lo) is emitted above every user rule in the input chain and `oifname \"lo\" "
    "accept` (zyt-admin-lo-out) above every user rule in the output chain, so loopback traffic "
    "\u2014 including nginx reaching the admin API on 127.0.0.1:8080 \u2014 is accepted before "
    "this rule is ever reached. A 0 packet count in every chain is what this rule is expected to "
    "show, not a sign that it is broken. If a counter on this row IS climbing, the line in the "
    "kernel is not this rule: saving does not apply, so an edited row keeps showing the "
    "previously applied version's counters until you click Apply.";

constexpr std::string_view kIfaceAddressDest =
    " To filter traffic passing THROUGH the firewall, set the destination to the host, network "
    "or alias that traffic is addressed to -- \"Interface network\" matches the subnet behind an "
    "interface, where \"Interface address\" matches only the firewall's own address on it.";

bool touchesAny(const FirewallRuleV2& rule, std::initializer_list<int64_t> ports) {
  return std::any_of(ports.begin(), ports.end(),
                     [&](int64_t p) { return destinationPortTouches(rule, p); });
}

// The endpoint that is the firewall itself, source first, with its side.
const Endpoint* localEndpoint(const FirewallRuleV2& rule, std::string* side = nullptr) {
  if (firewall::isLocalEndpoint(rule.source)) {
    if (side) *side = "source";
    return &rule.source;
  }
  if (firewall::isLocalEndpoint(rule.destination)) {
    if (side) *side = "destination";
    return &rule.destination;
  }
  return nullptr;
}

bool localEndpointIsLoopback(const FirewallRuleV2& rule) {
  const Endpoint& ep = firewall::isLocalEndpoint(rule.source) ? rule.source : rule.destination;
  return ep.kind == "loopback";
}

}  // namespace

std::string capitalizeFirst(std::string_view text) {
  std::string out(text);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

bool destinationPortTouches(const FirewallRuleV2& rule, int64_t port) {
  if (!rule.destination_port) return false;
  const firewall::PortSpec& p = *rule.destination_port;
  if (p.kind == "single") return p.port == port;
  if (p.kind == "range") return p.from <= port && p.to >= port;
  return false;
}

bool guardYieldsForRule(const FirewallRuleV2& rule, const std::vector<std::string>& untrusted,
                        const objects::ZoneMap& zones) {
  if (untrusted.empty()) return false;
  const std::vector<std::string> ingress = firewall::ruleIfaceScope("input", zones, rule).ingress;
  if (ingress.empty()) return true;
  return std::any_of(ingress.begin(), ingress.end(),
                     [&](const std::string& i) { return text::contains(untrusted, i); });
}

RuleShadow inputChainShadow(const FirewallRuleV2& rule, const std::vector<std::string>& untrusted,
                            const objects::ZoneMap& zones) {
  const bool yields = guardYieldsForRule(rule, untrusted, zones);
  RuleShadow note{.rule_id = rule.id, .chain = "input"};
  auto set = [&](std::string_view always) {
    note.severity = yields ? "guard_yields" : "always";
    note.reason = std::string(yields ? kGuardYields : always);
  };
  if (touchesAny(rule, {22, 80, 443})) {
    set(kAdminAlways);
  } else if (touchesAny(rule, {53, 67, 68})) {
    set(kDnsDhcpAlways);
  } else {
    note.severity = "partial";
    note.reason = std::string(kPartial);
  }
  return note;
}

std::optional<RuleShadow> forwardDeadShadowWith(const FirewallRuleV2& rule,
                                                const ChainHolds& holds) {
  std::string side;
  const Endpoint* local = localEndpoint(rule, &side);
  if (!local) return std::nullopt;
  const std::vector<std::string> chains = firewall::chainsForRule(rule);
  if (!text::contains(chains, "forward")) return std::nullopt;
  std::vector<std::string> others;
  for (const std::string& c : chains) {
    if (c != "forward" && (!holds || holds(c))) others.push_back(c);
  }

  std::string tail;
  if (local->kind == "loopback") {
    tail = kLoopbackCopies;
  } else if (others.empty()) {
    tail = kNoOtherCopy;
  } else {
    tail = " The " + text::join(others, "/") +
           " copy of this rule is unaffected and is where it does its work; the packet count you "
           "see is that copy's.";
  }
  if (side == "destination" && local->kind == "iface_address") tail += kIfaceAddressDest;

  const std::string closing = local->kind == "loopback"
                                  ? "is the box's own loopback range, which cannot be routed off "
                                    "the host at all"
                                  : "is an address of the firewall itself";
  return RuleShadow{
      .rule_id = rule.id,
      .chain = "forward",
      .reason = "The forward (transit) copy of this rule can never match: " + side + " " +
                firewall::endpointKindLabel(*local) + " " + closing +
                ", and traffic passing THROUGH the box never carries one \u2014 a packet addressed "
                "to the firewall is delivered locally and is seen in the input chain, and a "
                "packet sent BY the firewall is seen in the output chain." +
                tail,
      .severity = "forward_dead",
  };
}

std::optional<RuleShadow> forwardDeadShadow(const FirewallRuleV2& rule) {
  return forwardDeadShadowWith(rule, nullptr);
}

std::vector<RuleShadow> detectShadowedRulesWith(const firewall::FirewallConfigV2& cfg,
                                                const LoadedChains* loaded) {
  const objects::RoleMap roles = objects::effectiveIfaceRoles();
  const std::vector<std::string> untrusted = firewall::declaredUntrustedIfaces(roles);
  const objects::ZoneMap zones = objects::zonesMapAsRendered(cfg.zones, roles);

  std::vector<RuleShadow> out;
  for (const FirewallRuleV2& rule : cfg.rules) {
    if (!rule.enabled) continue;
    const std::set<std::string>* held = nullptr;
    if (loaded) {
      const auto it = loaded->find(rule.id);
      if (it == loaded->end() || it->second.empty()) continue;  // not live: nothing to explain
      held = &it->second;
    }
    const ChainHolds holds = [held](std::string_view chain) {
      return !held || held->contains(std::string(chain));
    };

    if (const std::string why = impossibleRuleReason(rule, zones); !why.empty()) {
      out.push_back({.rule_id = rule.id, .chain = "", .reason = capitalizeFirst(why),
                     .severity = "impossible"});
      continue;
    }
    const std::vector<std::string> chains = firewall::chainsForRule(rule);
    if (text::contains(chains, "input") && holds("input")) {
      RuleShadow note = inputChainShadow(rule, untrusted, zones);
      if (note.severity == "partial" && holds("forward")) {
        if (std::optional<RuleShadow> dead = forwardDeadShadowWith(rule, holds)) {
          if (!localEndpointIsLoopback(rule)) dead->reason += " " + std::string(kPartial);
          note = std::move(*dead);
        }
      }
      out.push_back(std::move(note));
    } else if (holds("forward")) {
      if (std::optional<RuleShadow> dead = forwardDeadShadowWith(rule, holds)) {
        out.push_back(std::move(*dead));
      }
    }
  }
  return out;
}

}  // namespace zyt::diagnostics

ZYT_JSON_INSTANTIATE(zyt::diagnostics::RuleShadow);
