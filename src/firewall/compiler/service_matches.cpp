#include "firewall/compiler/service_matches.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>

#include "firewall/compiler/alias_sets.h"
#include "firewall/compiler/chain_placement.h"
#include "firewall/value_lists.h"
#include "platform/text.h"

namespace zyt::firewall {

namespace {

const objects::Service* findService(const std::vector<objects::Service>& services,
                                    const std::string& name) {
  for (auto it = services.rbegin(); it != services.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

const objects::ServiceGroup* findGroup(const std::vector<objects::ServiceGroup>& groups,
                                       const std::string& name) {
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

// The override together with where it came from, for the refusal texts.
struct OverrideSource {
  ServiceOverride eff;
  const objects::Service* service = nullptr;     // the named service took effect
  const objects::ServiceGroup* group = nullptr;  // the group's merge took effect
  std::optional<std::string> badEntry;           // first unusable port entry written
  std::string badEntryService;                   // the service it came from
  const objects::ServiceGroup* groupFound = nullptr;  // the named group exists
  // Members of the other transport protocol, which the group's merge left out.
  std::vector<std::string> otherProtocolMembers;
};

// A rule of any protocol, or of TCP-or-UDP, takes a group's TCP and UDP
// members alike.
bool groupTakesAll(std::string_view protocol) {
  return protocol.empty() || protocol == "any" || protocol == "tcp/udp";
}

// The entries of comma-separated port lists, as a set takes them.
std::vector<std::string> portEntries(const std::vector<std::string>& lists) {
  std::vector<std::string> entries;
  for (const std::string& l : lists) {
    for (std::string_view rest = l; !rest.empty();) {
      const size_t comma = rest.find(',');
      entries.emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return reducePortEntries(entries);
}

// Each protocol with its own members' ports, when the two differ: one port
// set for both would hand each protocol the other's ports too.
std::string protocolPortPairs(const std::vector<std::string>& tcp,
                              const std::vector<std::string>& udp) {
  const std::vector<std::string> t = portEntries(tcp);
  const std::vector<std::string> u = portEntries(udp);
  if (t == u) return "";
  std::vector<std::string> pairs;
  for (const std::string& e : t) pairs.push_back("tcp . " + e);
  for (const std::string& e : u) pairs.push_back("udp . " + e);
  return text::join(pairs, ", ");
}

OverrideSource overrideWithSource(const FirewallRuleV2& rule, const FirewallConfigV2& cfg) {
  OverrideSource o;
  o.eff.protocol = rule.protocol;
  if (!rule.service.empty()) {
    if (const objects::Service* svc = findService(cfg.services, rule.service)) {
      o.eff = {svc->protocol, svc->ports};
      o.service = svc;
      o.badEntry = objects::badServicePortEntry(svc->ports);
      if (o.badEntry) o.badEntryService = svc->name;
    }
  }
  if (!rule.service_group.empty()) {
    if (const objects::ServiceGroup* grp = findGroup(cfg.service_groups, rule.service_group)) {
      // A rule of one transport protocol takes only its members of that
      // protocol: merging the others would widen it to both.
      const std::string& base = o.eff.protocol;
      const bool wantTcp = groupTakesAll(base) || base == "tcp";
      const bool wantUdp = groupTakesAll(base) || base == "udp";
      std::vector<std::string> tcp;
      std::vector<std::string> udp;
      std::optional<std::string> badEntry;
      std::string badEntryService;
      for (const std::string& member : grp->members) {
        const objects::Service* svc = findService(cfg.services, member);
        if (!svc) continue;
        const bool isTcp = wantTcp && (svc->protocol == "tcp" || svc->protocol == "tcp/udp");
        const bool isUdp = wantUdp && (svc->protocol == "udp" || svc->protocol == "tcp/udp");
        if (isTcp) tcp.push_back(svc->ports);
        if (isUdp) udp.push_back(svc->ports);
        if (!isTcp && !isUdp && (svc->protocol == "tcp" || svc->protocol == "udp")) {
          o.otherProtocolMembers.push_back(svc->name);
        }
        if ((isTcp || isUdp) && !badEntry) {
          badEntry = objects::badServicePortEntry(svc->ports);
          if (badEntry) badEntryService = svc->name;
        }
      }
      const bool any = !tcp.empty() || !udp.empty();
      const std::string pairs = groupTakesAll(base) ? protocolPortPairs(tcp, udp) : "";
      tcp.insert(tcp.end(), udp.begin(), udp.end());
      std::string merged = text::join(tcp, ",");
      o.groupFound = grp;
      if (!any) o.otherProtocolMembers.clear();
      if (any) {
        o.eff = {groupTakesAll(base) ? "tcp/udp" : base, std::move(merged), pairs};
        o.service = nullptr;
        o.group = grp;
        o.badEntry = badEntry;
        o.badEntryService = badEntryService;
        // Empty member ports leave an empty entry behind in the join.
        if (!o.badEntry) o.badEntry = objects::badServicePortEntry(o.eff.ports);
      }
    }
  }
  return o;
}

// Why a group gives the rule no ports: it has no TCP or UDP member that
// the rule's protocol takes.
std::string serviceGroupMemberReason(const objects::ServiceGroup& grp, const FirewallRuleV2& rule,
                                     const FirewallConfigV2& cfg) {
  std::string protocol = rule.protocol;
  if (!rule.service.empty()) {
    if (const objects::Service* svc = findService(cfg.services, rule.service)) {
      protocol = svc->protocol;
    }
  }
  const std::string wanted = groupTakesAll(protocol) ? std::string("TCP or UDP")
                             : protocol == "tcp"     ? std::string("TCP")
                             : protocol == "udp"     ? std::string("UDP")
                                                     : "";
  if (wanted.empty()) {
    return fmt::format("service group {} gives only TCP and UDP ports, and protocol {} has no "
                       "ports to take them, so the rule is not rendered rather than matching "
                       "without the group.",
                       text::quote(grp.name), text::quote(protocol));
  }
  return fmt::format("service group {} has no {} member, so the rule is not rendered rather "
                     "than matching every {} port.",
                     text::quote(grp.name), wanted, wanted);
}

bool portAliasUsable(const objects::Alias& alias) {
  if (alias.type != "port" || !RE2::FullMatch(alias.name, objects::aliasNameRegex())) {
    return false;
  }
  // The set is written only when at least one entry survives its reduction.
  for (const std::string& e : alias.entries) {
    if (!reducePortEntries({e}).empty()) return true;
  }
  return false;
}

bool danglingPortAlias(const std::optional<PortSpec>& portSpec, const AliasMap& aliases) {
  if (!portSpec || portSpec->kind != "alias") return false;
  const auto it = aliases.find(portSpec->name);
  return it == aliases.end() || it->second.type != "port";
}

// Why renderPort refused a specific port under a protocol that has ports.
std::string portRefusalReason(const PortSpec& portSpec, std::string_view label,
                              const AliasMap& aliases) {
  if (portSpec.kind == "single") {
    return fmt::format("the {} {} is not a port from 1 to 65535, so the rule is not rendered.",
                       label, portSpec.port);
  }
  if (portSpec.kind == "range") {
    return fmt::format(
        "the {} range {}-{} is not a range of ports from 1 to 65535 with the first not above "
        "the second, so the rule is not rendered.",
        label, portSpec.from, portSpec.to);
  }
  if (portSpec.kind == "alias") {
    const auto it = aliases.find(portSpec.name);
    if (it != aliases.end() && !RE2::FullMatch(it->second.name, objects::aliasNameRegex())) {
      return fmt::format(
          "the {} names the port alias {}, whose name cannot appear in a ruleset, so its set is "
          "not written and the rule is not rendered.",
          label, text::quote(portSpec.name));
    }
    return fmt::format(
        "the {} names the port alias {}, which has no usable port entries, so its set is not "
        "written and the rule is not rendered.",
        label, text::quote(portSpec.name));
  }
  return fmt::format(
      "the {} has the kind {}, which is not a kind of port match, so the rule is "
      "not rendered.",
      label, text::quote(portSpec.kind));
}

ProtoPortParts refusal(std::string field, std::string reason) {
  return ProtoPortParts::refused({std::move(field), std::move(reason), {}});
}

// A port match on the rule itself; false with `out` holding a refusal when
// it cannot be written faithfully.
bool appendRulePort(const std::optional<PortSpec>& portSpec, std::string_view key,
                    std::string_view label, const std::string& protocol, const AliasMap& aliases,
                    std::vector<std::string>& parts, ProtoPortParts& out) {
  if (!portSpecIsSpecific(portSpec)) return true;
  if (portPrefix(protocol).empty()) {
    out = refusal(std::string(label),
                  fmt::format("the {} is set, but protocol {} has no port to match it on; the "
                              "rule is not rendered rather than matching every port.",
                              label, text::quote(protocol)));
    return false;
  }
  PortPart p = renderPort(*portSpec, key, protocol, aliases);
  if (!p.ok()) {
    out = refusal(std::string(label), portRefusalReason(*portSpec, label, aliases));
    return false;
  }
  parts.push_back(std::move(p.value));
  return true;
}

}  // namespace

std::map<std::string, objects::Service> servicesMap(const std::vector<objects::Service>& services) {
  std::map<std::string, objects::Service> m;
  for (const objects::Service& s : services) m.insert_or_assign(s.name, s);
  return m;
}

std::map<std::string, objects::ServiceGroup> serviceGroupsMap(
    const std::vector<objects::ServiceGroup>& groups) {
  std::map<std::string, objects::ServiceGroup> m;
  for (const objects::ServiceGroup& g : groups) m.insert_or_assign(g.name, g);
  return m;
}

ServiceOverride effectiveServiceOverride(const FirewallRuleV2& rule, const FirewallConfigV2& cfg) {
  return overrideWithSource(rule, cfg).eff;
}

ServiceGroupNarrowing serviceGroupNarrowing(const FirewallRuleV2& rule,
                                            const FirewallConfigV2& cfg) {
  OverrideSource o = overrideWithSource(rule, cfg);
  if (!o.group) return {};
  return {o.group->name, o.eff.protocol, std::move(o.otherProtocolMembers)};
}

std::string serviceGroupMemberRefusal(const FirewallRuleV2& rule, const FirewallConfigV2& cfg) {
  const OverrideSource src = overrideWithSource(rule, cfg);
  if (!src.groupFound || src.group) return "";
  // A group of gone members has its own refusal.
  if (std::none_of(src.groupFound->members.begin(), src.groupFound->members.end(),
                   [&](const std::string& m) { return findService(cfg.services, m) != nullptr; })) {
    return "";
  }
  return serviceGroupMemberReason(*src.groupFound, rule, cfg);
}

std::string_view portPrefix(std::string_view protocol) {
  if (protocol == "tcp/udp") return "th";
  for (const std::string_view p : {"tcp", "udp", "dccp", "sctp", "udplite"}) {
    if (protocol == p) return p;
  }
  return "";
}

PortPart renderPort(const PortSpec& portSpec, std::string_view key, std::string_view protocol,
                    const AliasMap& aliases) {
  const std::string_view prefix = portPrefix(protocol);
  if (prefix.empty()) return PortPart::refused();
  if (portSpec.kind == "single") {
    if (portSpec.port < 1 || portSpec.port > 65535) return PortPart::refused();
    return {fmt::format("{} {} {}", prefix, key, portSpec.port), {}};
  }
  if (portSpec.kind == "range") {
    if (portSpec.from < 1 || portSpec.to > 65535 || portSpec.from > portSpec.to) return PortPart::refused();
    return {fmt::format("{} {} {}-{}", prefix, key, portSpec.from, portSpec.to), {}};
  }
  if (portSpec.kind == "alias") {
    const auto it = aliases.find(portSpec.name);
    if (it == aliases.end() || !portAliasUsable(it->second)) return PortPart::refused();
    return {fmt::format("{} {} @{}", prefix, key, portSetName(it->second.name)), {}};
  }
  return PortPart::refused();
}

ProtoPortParts protoPortParts(const FirewallRuleV2& rule, std::string_view family,
                              const FirewallConfigV2& cfg, const AliasMap& aliases) {
  // A dangling reference has no faithful form: without it the rule would
  // match every port.
  if (!rule.service.empty() && !findService(cfg.services, rule.service)) return ProtoPortParts::refused();
  if (!rule.service_group.empty() && !findGroup(cfg.service_groups, rule.service_group)) return ProtoPortParts::refused();
  if (danglingPortAlias(rule.source_port, aliases) ||
      danglingPortAlias(rule.destination_port, aliases)) {
    return ProtoPortParts::refused();
  }

  // A group whose members are all gone would leave the rule without its
  // ports (a hand-edited or restored file: the API keeps members existing).
  if (const objects::ServiceGroup* grp =
          rule.service_group.empty() ? nullptr : findGroup(cfg.service_groups, rule.service_group);
      grp && std::none_of(grp->members.begin(), grp->members.end(), [&](const std::string& m) {
        return findService(cfg.services, m) != nullptr;
      })) {
    return refusal("service group",
                   fmt::format("service group {} lists no existing service, so the rule is not "
                               "rendered rather than matching every port.",
                               text::quote(grp->name)));
  }

  const OverrideSource src = overrideWithSource(rule, cfg);
  if (src.groupFound && !src.group) {
    return refusal("service group", serviceGroupMemberReason(*src.groupFound, rule, cfg));
  }
  std::string proto = src.eff.protocol;
  ProtoPortParts out;
  std::vector<std::string> parts;

  // ICMP types and TCP flags name their protocol: a rule of any protocol
  // takes it from them, and one of another protocol would match no packet
  // with them and every packet without them.
  const bool anyProto = proto.empty() || proto == "any";
  if (!rule.icmp_types.empty() && !rule.tcp_flags.empty()) {
    return refusal("icmp types",
                   "the rule lists both ICMP types and TCP flags, which no packet carries "
                   "together, so it is not rendered.");
  }
  if (!rule.icmp_types.empty()) {
    if (anyProto) proto = family == "ip6" ? "icmpv6" : "icmp";
    if (proto != "icmp" && proto != "icmpv6") {
      return refusal("icmp types",
                     fmt::format("the rule lists ICMP types under protocol {}, which carries "
                                 "none, so it is not rendered rather than matching all of {}.",
                                 text::quote(proto), proto));
    }
  }
  if (!rule.tcp_flags.empty()) {
    if (anyProto) proto = "tcp";
    if (proto != "tcp" && proto != "tcp/udp") {
      return refusal("tcp flags",
                     fmt::format("the rule lists TCP flags under protocol {}, which carries "
                                 "none, so it is not rendered rather than matching all of {}.",
                                 text::quote(proto), proto));
    }
  }

  if (!proto.empty() && proto != "any") {
    if (!validProtoV2.contains(proto)) {
      if (src.service) {
        return refusal("service", fmt::format("service {} has the protocol {}, which is not a "
                                              "protocol this firewall can match, so the rule "
                                              "is not rendered.",
                                              text::quote(src.service->name), text::quote(proto)));
      }
      return refusal("protocol", fmt::format("protocol {} is not a protocol this firewall can "
                                             "match, so the rule is not rendered.",
                                             text::quote(proto)));
    }
    if (proto == "icmp") {
      if (family != "ip") return ProtoPortParts::refused();
      parts.emplace_back("ip protocol icmp");
    } else if (proto == "icmpv6") {
      if (family != "ip6") return ProtoPortParts::refused();
      parts.emplace_back("ip6 nexthdr icmpv6");
    } else if (proto == "tcp/udp" && !src.eff.pairs.empty() && !src.badEntry) {
      // Written with the ports below, as one set of pairs.
    } else if (proto == "tcp/udp") {
      parts.emplace_back("meta l4proto { tcp, udp }");
    } else {
      parts.push_back("meta l4proto " + proto);
    }
  }

  if (!src.eff.ports.empty()) {
    const std::string_view prefix = portPrefix(proto);
    const std::string field = src.group ? "service group" : "service";
    const std::string owner = src.group ? "service group " + text::quote(src.group->name)
                                        : "service " + text::quote(rule.service);
    if (prefix.empty()) {
      return refusal(field,
                     fmt::format("{} lists the ports {} under protocol {}, which has no port to "
                                 "match them on; the rule is not rendered rather than matching "
                                 "every port.",
                                 owner, text::quote(src.eff.ports), text::quote(proto)));
    }
    if (src.badEntry) {
      const std::string from = src.group && !src.badEntryService.empty()
                                   ? " (from service " + text::quote(src.badEntryService) + ")"
                                   : "";
      return refusal(field, fmt::format("{} has the port entry {}{}, which is not a port from 1 "
                                        "to 65535 or a low-high range of them, so the rule is "
                                        "not rendered.",
                                        owner, text::quote(*src.badEntry), from));
    }
    if (proto == "tcp/udp" && !src.eff.pairs.empty()) {
      parts.push_back(fmt::format("meta l4proto . th dport {{ {} }}", src.eff.pairs));
    } else {
      parts.push_back(fmt::format("{} dport {{ {} }}", prefix, src.eff.ports));
    }
  }

  if (rule.source_port &&
      !appendRulePort(rule.source_port, "sport", "source port", proto, aliases, parts, out)) {
    return out;
  }
  // A service or group decides the destination ports on its own.
  if (rule.destination_port && rule.service.empty() && rule.service_group.empty() &&
      !appendRulePort(rule.destination_port, "dport", "destination port", proto, aliases, parts,
                      out)) {
    return out;
  }

  if (!rule.tcp_flags.empty() && (proto == "tcp" || proto == "tcp/udp")) {
    std::vector<std::string> set;
    std::vector<std::string> cleared;
    for (const std::string& f : rule.tcp_flags) {
      if (!validTcpFlagEntry(f)) {
        return refusal("tcp flags",
                       fmt::format("TCP flag {} is not one of {} (with an optional leading "
                                   "\"!\"), so the rule is not rendered.",
                                   text::quote(f), describe(kTcpFlags, ", ")));
      }
      if (f[0] == '!') {
        cleared.push_back(f.substr(1));
      } else {
        set.push_back(f);
      }
    }
    for (const std::string& f : set) {
      if (std::find(cleared.begin(), cleared.end(), f) != cleared.end()) {
        return refusal("tcp flags",
                       fmt::format("TCP flag {} is listed both as set and as clear, which no "
                                   "packet can match, so the rule is not rendered.",
                                   text::quote(f)));
      }
    }
    if (proto == "tcp/udp") {
      // nft refuses a TCP header match after a TCP-or-UDP protocol match.
      return refusal("tcp flags",
                     "TCP flags cannot be matched on a rule that covers both TCP and UDP, so the "
                     "rule is not rendered; use one rule for TCP with the flags and one for UDP.");
    }
    if (!set.empty()) {
      std::vector<std::string> mask = set;
      mask.insert(mask.end(), cleared.begin(), cleared.end());
      if (mask.size() == 1) {
        // nft reads "syn / syn" as the start of a list and refuses it.
        parts.push_back(fmt::format("tcp flags & ({}) == {}", mask[0], mask[0]));
      } else {
        parts.push_back(
            fmt::format("tcp flags {} / {}", text::join(set, ","), text::join(mask, ",")));
      }
    } else {
      parts.push_back(fmt::format("tcp flags & ({}) == 0", text::join(cleared, " | ")));
    }
  }

  if (!rule.icmp_types.empty() && (proto == "icmp" || proto == "icmpv6")) {
    for (const std::string& t : rule.icmp_types) {
      if (!validIcmpTypeEntry(proto, t)) {
        const std::string label = proto == "icmp" ? "ICMP" : "ICMPv6";
        return refusal("icmp types",
                       fmt::format("{} type {} is not a type name nft knows or a number from 0 "
                                   "to 255, so the rule is not rendered.",
                                   label, text::quote(t)));
      }
    }
    parts.push_back(fmt::format("{} type {{ {} }}", proto, text::join(rule.icmp_types, ", ")));
  }

  out.value = std::move(parts);
  return out;
}

}  // namespace zyt::firewall
