#include "firewall/rule_validation.h"

#include <fmt/core.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <utility>
#include <vector>

#include "firewall/compiler/render_rule.h"
#include "firewall/compiler/rule_marks.h"
#include "firewall/compiler/service_matches.h"
#include "firewall/value_lists.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/ifname.h"
#include "platform/utf8.h"

namespace zyt::firewall {

namespace {

constexpr std::string_view kIfaceNameHint = "use 1 to 15 letters, digits or _.-:@+";

bool portInRange(int64_t p) { return p >= 1 && p <= 65535; }

bool portsAllowed(const std::string& protocol) {
  return protocol == "tcp" || protocol == "udp" || protocol == "tcp/udp" || protocol == "sctp";
}

// ICMP types are matched only under "icmp" or "icmpv6"; under another
// protocol (a service may supply the ICMP one) either family's names pass.
bool icmpTypeAllowed(const std::string& protocol, const std::string& entry) {
  if (protocol == "icmp" || protocol == "icmpv6") return validIcmpTypeEntry(protocol, entry);
  return validIcmpTypeEntry("icmp", entry) || validIcmpTypeEntry("icmpv6", entry);
}

Error checkIfaceName(const std::string& label, const std::string& name) {
  if (validIfaceName(name)) return {};
  return errorf("{}: invalid interface name {}: {}", label, text::quote(name), kIfaceNameHint);
}

// Values that reach the ruleset unquoted (flags, ICMP types, states, DSCP,
// numbers) or inside double quotes (interface names), where nft reads no
// escapes.
Error validateRuleValues(const FirewallRuleV2& rule) {
  if (const RuleNumberLimit* l = ruleNumberOutOfRange(rule)) {
    return errorf("{}: {} out of range (want at most {})", l->field, rule.*l->member, l->max);
  }
  for (const std::string& name : rule.interfaces) {
    if (auto err = checkIfaceName("interfaces", name)) return err;
  }
  for (const std::string& flag : rule.tcp_flags) {
    if (!validTcpFlagEntry(flag)) {
      return errorf("tcp_flags: invalid flag {} (want {}, optionally with a leading !)",
                    text::quote(flag), describe(kTcpFlags));
    }
  }
  for (const std::string& type : rule.icmp_types) {
    if (!icmpTypeAllowed(rule.protocol, type)) {
      const char* family = rule.protocol == "icmpv6" ? "ICMPv6" : "ICMP";
      return errorf("icmp_types: invalid {} type {} (want a type name or 0-255)", family,
                    text::quote(type));
    }
  }
  for (const std::string& state : rule.state_match) {
    if (!validCtStateEntry(state)) {
      return errorf("state_match: invalid connection state {} (want {})", text::quote(state),
                    describe(kCtStates));
    }
  }
  for (const auto& [label, value] : {std::pair{"dscp", &rule.dscp}, {"set_dscp", &rule.set_dscp}}) {
    if (!value->empty() && !validDscpValue(*value)) {
      return errorf("{}: invalid DSCP value {} (want {} or 0-{})", label, text::quote(*value),
                    describe(kDscpNamesDescribed, ", "), kDscpMax);
    }
  }
  return {};
}

}  // namespace

AliasesByName aliasTypes(const std::vector<objects::Alias>& aliases) {
  AliasesByName m;
  for (const objects::Alias& a : aliases) m.insert_or_assign(a.name, a.type);
  return m;
}

Error validateEndpoint(Endpoint& ep, const AliasesByName& aliases, const std::string& label) {
  if (ep.kind.empty()) ep.kind = "any";
  if (!validEndpointKind.contains(ep.kind)) {
    return errorf("{}: invalid kind {}", label, text::quote(ep.kind));
  }
  if (ep.kind == "mac") {
    std::vector<uint8_t> hw;
    if (net::parseMAC(ep.value, hw)) {
      return errorf("{}: invalid MAC address {}", label, text::quote(ep.value));
    }
    if (hw.size() != 6) {
      return errorf("{}: {} is a {}-byte hardware address; an Ethernet MAC match is 6 bytes", label,
                    text::quote(ep.value), hw.size());
    }
  } else if (ep.kind == "host") {
    if (!net::parseIP(ep.value)) return errorf("{}: invalid host {}", label, text::quote(ep.value));
  } else if (ep.kind == "network") {
    net::CIDR cidr;
    if (net::parseCIDR(ep.value, cidr)) {
      return errorf("{}: invalid CIDR {}", label, text::quote(ep.value));
    }
  } else if (ep.kind == "alias") {
    const auto it = aliases.find(ep.name);
    if (it == aliases.end()) return errorf("{}: unknown alias {}", label, text::quote(ep.name));
    if (!objects::isAddressAliasType(it->second)) {
      return errorf("{}: alias {} is type {}, not usable as address", label, text::quote(ep.name),
                    it->second);
    }
  } else if (ep.kind == "iface_address" || ep.kind == "iface_network") {
    if (ep.iface.empty()) return errorf("{}: iface required for {}", label, ep.kind);
    // The interface need not exist yet, but its name goes into the ruleset.
    if (auto err = checkIfaceName(label, ep.iface)) return err;
  }
  return {};
}

Error validatePortSpec(const PortSpec& portSpec, const AliasesByName& aliases,
                       const std::string& label) {
  if (!validPortKind.contains(portSpec.kind)) {
    return errorf("{}: invalid port kind {}", label, text::quote(portSpec.kind));
  }
  if (portSpec.kind == "single") {
    if (!portInRange(portSpec.port)) return errorf("{}: port out of range", label);
  } else if (portSpec.kind == "range") {
    if (!portInRange(portSpec.from) || !portInRange(portSpec.to) || portSpec.to < portSpec.from) {
      return errorf("{}: bad port range", label);
    }
  } else if (portSpec.kind == "alias") {
    const auto it = aliases.find(portSpec.name);
    if (it == aliases.end()) {
      return errorf("{}: unknown port alias {}", label, text::quote(portSpec.name));
    }
    if (it->second != "port") {
      return errorf("{}: alias {} is not a port alias", label, text::quote(portSpec.name));
    }
  }
  return {};
}

Error validateRuleID(const std::string& id) {
  constexpr size_t kMaxIDBytes = 64;
  bool ok = id.size() <= kMaxIDBytes;
  for (size_t pos = 0; ok && pos < id.size();) {
    char32_t r;
    const size_t n = std::max<size_t>(utf8::decode(id, pos, r), 1);
    const bool control = r < 0x20 || (r >= 0x7F && r <= 0x9F);
    ok = !control && !text::isSpace(r) && r != '"' && r != '\'' && r != '\\';
    pos += n;
  }
  if (ok) return {};
  return errorf("id: invalid rule id {} (want at most {} bytes without blanks, quotes, "
                "backslashes or control characters)",
                text::quote(id), kMaxIDBytes);
}

Error validateRuleV2(FirewallRuleV2& rule, const AliasesByName& aliases,
                     const SchedulesById& schedules) {
  if (Error e = validateStoredRuleV2(rule, aliases, schedules)) return e;
  if (sourceOSRefusal(rule)) {
    return errorf("source_os: unknown operating system {} (want linux, windows or bsd)",
                  text::quote(rule.source_os));
  }
  return {};
}

Error validateStoredRuleV2(FirewallRuleV2& rule, const AliasesByName& aliases,
                           const SchedulesById& schedules) {
  if (!validActionsV2.contains(rule.action)) {
    return errorf("invalid action {} (want pass|block|reject)", text::quote(rule.action));
  }
  if (!validDirection.contains(rule.direction)) {
    return errorf("invalid direction {}", text::quote(rule.direction));
  }
  if (!validIPVersion.contains(rule.ip_version)) {
    return errorf("invalid ip_version {}", text::quote(rule.ip_version));
  }
  if (rule.protocol.empty()) rule.protocol = "any";
  if (!validProtoV2.contains(rule.protocol)) {
    return errorf("invalid protocol {}", text::quote(rule.protocol));
  }
  if (auto err = validateEndpoint(rule.source, aliases, "source")) return err;
  if (auto err = validateEndpoint(rule.destination, aliases, "destination")) return err;
  if (rule.exclude_source) {
    if (auto err = validateEndpoint(*rule.exclude_source, aliases, "exclude_source")) return err;
  }
  if (rule.exclude_destination) {
    if (auto err = validateEndpoint(*rule.exclude_destination, aliases, "exclude_destination")) {
      return err;
    }
  }
  if (rule.source_port) {
    if (auto err = validatePortSpec(*rule.source_port, aliases, "source_port")) return err;
  }
  if (rule.destination_port) {
    if (auto err = validatePortSpec(*rule.destination_port, aliases, "destination_port")) {
      return err;
    }
  }
  if (!rule.schedule.empty() && !schedules.contains(rule.schedule)) {
    return errorf("unknown schedule {}", text::quote(rule.schedule));
  }
  if ((rule.source_port || rule.destination_port) && !portsAllowed(rule.protocol)) {
    return Error("ports require protocol tcp, udp, tcp/udp, or sctp");
  }
  return validateRuleValues(rule);
}

namespace {

bool groupInputsChanged(const std::map<std::string, FirewallRuleV2>& saved,
                        const FirewallRuleV2& rule) {
  const auto it = saved.find(rule.id);
  return it == saved.end() || it->second.protocol != rule.protocol ||
         it->second.service != rule.service || it->second.service_group != rule.service_group;
}

}  // namespace

std::optional<config::Outcome> checkRules(std::vector<FirewallRuleV2>& rules,
                                          const FirewallConfigV2& cfg,
                                          const NeverMatchCheck& neverMatch) {
  const AliasesByName aliases = aliasTypes(cfg.aliases);
  SchedulesById schedules;
  for (const auto& s : cfg.schedules) schedules[s.id] = s;
  const objects::ZoneMap zones = objects::zonesMap(cfg.zones);
  std::map<std::string, FirewallRuleV2> saved;
  for (const auto& r : cfg.rules) saved[r.id] = r;

  std::set<std::string> seen;
  for (size_t i = 0; i < rules.size(); ++i) {
    FirewallRuleV2& rule = rules[i];
    if (rule.id.empty()) rule.id = fmt::format("rule_{}_{}", text::nowUnixNano(), i);
    if (!seen.insert(rule.id).second) {
      return config::refuse(FailureKind::Invalid,
                            fmt::format("duplicate rule id {}", text::quote(rule.id)));
    }
    // Stored ids keep working; a new one must be fit to lead a comment.
    if (!saved.contains(rule.id)) {
      if (auto err = validateRuleID(rule.id)) {
        return config::refuse(FailureKind::Invalid, fmt::format("rule {}: {}", i, err.message()));
      }
    }
    if (auto err = validateRuleV2(rule, aliases, schedules)) {
      return config::refuse(FailureKind::Invalid, fmt::format("rule {}: {}", i, err.message()));
    }
    if (auto err = objects::validateRuleZones(rule, zones)) {
      return config::refuse(FailureKind::Invalid, fmt::format("rule {}: {}", i, err.message()));
    }
    // A stored rule saved again unchanged stays, refused in the render.
    if (groupInputsChanged(saved, rule)) {
      if (const std::string reason = serviceGroupMemberRefusal(rule, cfg); !reason.empty()) {
        return config::refuse(FailureKind::Invalid, fmt::format("rule {}: {}", i, reason));
      }
    }
    if (neverMatch.inputsChanged(saved, rule)) {
      const std::string reason = neverMatch.reason(rule, zones);
      if (!reason.empty()) {
        return config::refuse(FailureKind::Invalid, fmt::format("rule {}: {}", i, reason));
      }
    }
  }
  return std::nullopt;
}

std::optional<config::Outcome> checkDefaultPolicy(const json::Map<std::string>& policy) {
  for (const auto& [chain, verdict] : policy) {
    if (chain != "input" && chain != "forward" && chain != "output") {
      return config::refuse(FailureKind::Invalid, "invalid default policy chain " + chain);
    }
    if (verdict != "accept" && verdict != "drop") {
      return config::refuse(FailureKind::Invalid, "default policy must be accept or drop");
    }
  }
  return std::nullopt;
}

void normalizeRulePositions(std::vector<FirewallRuleV2>& rules) {
  std::vector<size_t> order(rules.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return rules[a].position < rules[b].position;
  });
  int64_t next = 10;
  for (const size_t i : order) {
    rules[i].position = next;
    next += 10;
  }
}

}  // namespace zyt::firewall
