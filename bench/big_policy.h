#pragma once
// The benches' large policy: 10,000 rules over 200 aliases of 1,000 mixed
// IPv4/IPv6 entries, port aliases, services, schedules and zones, drawn from
// fixed seeds so that every run and every bench sees the same one. A policy
// of more or fewer rules has the same objects, and its first rules are the
// larger one's.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>

#include "model/config_store.h"
#include "platform/config_file.h"
#include "platform/json_codec.h"
#include "platform/json_value.h"
#include "platform/process.h"

namespace zyt::bench {

using firewall::Endpoint;
using firewall::FirewallConfigV2;
using firewall::FirewallRuleV2;
using firewall::PortSpec;

constexpr int kRules = 10'000;
constexpr int kAddrAliases = 200;
constexpr int kAliasEntries = 1'000;

// Every draw comes from one fixed seed, so runs are comparable.
class Draw {
 public:
  explicit Draw(uint32_t seed) : gen_(seed) {}
  uint32_t u() { return gen_(); }
  // True with probability pct/100.
  bool pct(uint32_t p) { return gen_() % 100 < p; }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[gen_() % v.size()];
  }

 private:
  std::mt19937 gen_;
};

inline std::string v4Host(Draw& d) {
  const uint32_t a = d.u();
  return fmt::format("{}.{}.{}.{}", 10 + (a >> 24) % 100, a >> 16 & 255, a >> 8 & 255,
                     1 + a % 254);
}

inline std::string v4Net(Draw& d) {
  const uint32_t a = d.u();
  return fmt::format("{}.{}.{}.0/{}", 10 + (a >> 24) % 100, a >> 16 & 255, a >> 8 & 255,
                     20 + a % 5);
}

inline std::string v6Host(Draw& d) {
  return fmt::format("2001:db8:{:x}:{:x}::{:x}", d.u() & 0xFFFF, d.u() & 0xFFFF,
                     1 + d.u() % 0xFFFE);
}

inline std::string v6Net(Draw& d) {
  // Some written in upper case, as pasted from other tools.
  return d.pct(30) ? fmt::format("2001:DB8:{:X}::/{}", d.u() & 0xFFFF, 48 + d.u() % 17)
                   : fmt::format("2001:db8:{:x}:{:x}::/64", d.u() & 0xFFFF, d.u() & 0xFFFF);
}

// Hosts and networks with the overlaps and duplicates real lists have. Every
// fifth alias is IPv4 only and every tenth IPv6 only; the rest mix both.
inline objects::Alias addressAlias(int i) {
  Draw d(static_cast<uint32_t>(1000 + i));
  objects::Alias a;
  a.id = fmt::format("al-{}", i);
  a.name = fmt::format("{}_{:03}", i % 2 ? "hosts" : "nets", i);
  a.type = i % 2 ? "host" : "network";
  a.description = fmt::format("address list {}", i);
  const uint32_t v6Share = i % 5 == 0 ? 0 : i % 10 == 1 ? 100 : 35;
  std::vector<std::string> entries;
  entries.reserve(kAliasEntries);
  for (int k = 0; k < kAliasEntries; ++k) {
    const bool v6 = d.pct(v6Share);
    const bool net = a.type == "network" && d.pct(60);
    if (!entries.empty() && d.pct(2)) {
      entries.push_back(entries[d.u() % entries.size()]);  // a duplicate
    } else if (v6) {
      entries.push_back(net ? v6Net(d) : v6Host(d));
    } else {
      entries.push_back(net ? v4Net(d) : v4Host(d));
    }
  }
  a.entries = std::move(entries);
  return a;
}

inline FirewallConfigV2 bigPolicy(int rules = kRules) {
  FirewallConfigV2 cfg = firewall::defaultFirewallConfig();
  cfg.default_policy = {{"input", "drop"}, {"forward", "drop"}, {"output", "accept"}};

  for (int i = 0; i < kAddrAliases; ++i) cfg.aliases.push_back(addressAlias(i));
  const std::vector<std::vector<std::string>> portLists = {
      {"80", "443", "8080-8090"}, {"25", "465", "587", "993", "995"}, {"5060-5061", "10000-20000"},
      {"3306", "5432", "6379", "27017"}, {"1194", "51820"}, {"20-21", "989-990"}};
  std::vector<std::string> portAliases;
  for (size_t i = 0; i < portLists.size(); ++i) {
    objects::Alias a;
    a.id = fmt::format("pa-{}", i);
    a.name = fmt::format("ports_{}", i);
    a.type = "port";
    a.entries = portLists[i];
    portAliases.push_back(a.name);
    cfg.aliases.push_back(std::move(a));
  }

  const std::vector<objects::Service> services = {
      {"s-http", "http", "", "tcp", "80", false},
      {"s-https", "https", "", "tcp", "443", false},
      {"s-dns", "dns", "", "tcp/udp", "53", false},
      {"s-ntp", "ntp", "", "udp", "123", false},
      {"s-ssh", "ssh", "", "tcp", "22", false},
      {"s-smtp", "smtp", "", "tcp", "25,465,587", false},
      {"s-vnc", "vnc", "", "tcp", "5900-5910", false},
      {"s-sip", "sip", "", "udp", "5060-5061", false},
      {"s-alt", "web_alt", "", "tcp", "8080,8443", false},
  };
  for (const auto& s : services) cfg.services.push_back(s);
  cfg.service_groups.push_back({"g-web", "web", "", {"http", "https", "web_alt"}});
  cfg.service_groups.push_back({"g-infra", "infra", "", {"dns", "ntp", "ssh"}});

  cfg.schedules.push_back({"sc-office", "office", "", {{{1, 2, 3, 4, 5}, "08:00", "18:00"}}});
  cfg.schedules.push_back({"sc-night", "night", "", {{{0, 1, 2, 3, 4, 5, 6}, "22:00", "06:00"}}});
  cfg.schedules.push_back(
      {"sc-split", "split", "", {{{1, 3, 5}, "07:30", "12:00"}, {{6, 0}, "10:00", "16:00"}}});
  const std::vector<std::string> scheduleIds = {"sc-office", "sc-night", "sc-split"};

  for (const auto& [name, iface, trust] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"lan", "eth1", "trusted"}, {"wan", "eth0", "untrusted"}, {"dmz", "eth2", "dmz"},
           {"guest", "eth3", "untrusted"}}) {
    objects::Zone z;
    z.id = "z-" + name;
    z.name = name;
    z.interfaces = std::vector<std::string>{iface};
    z.trust = trust;
    z.builtin = name != "guest";
    cfg.zones.push_back(std::move(z));
  }
  const std::vector<std::string> zoneNames = {"lan", "wan", "dmz", "guest"};
  const std::vector<std::string> ifaces = {"eth1", "eth2", "eth3", "wg0"};

  Draw d(42);
  auto aliasOf = [&](std::string_view family) {
    // Aliases of one family only suit rules of that family.
    for (;;) {
      const int i = static_cast<int>(d.u() % kAddrAliases);
      if (family == "ip6" && i % 5 == 0) continue;
      if (family == "ip" && i % 10 == 1) continue;
      return cfg.aliases[static_cast<size_t>(i)].name;
    }
  };
  auto addrEndpoint = [&](std::string_view family, bool allowLiteral) {
    Endpoint ep;
    const uint32_t r = d.u() % 100;
    if (r < 70 || !allowLiteral) {
      ep.kind = "alias";
      ep.name = aliasOf(family);
    } else if (r < 85) {
      ep.kind = "host";
      ep.value = family == "ip6" ? v6Host(d) : v4Host(d);
    } else {
      ep.kind = "network";
      ep.value = family == "ip6" ? v6Net(d) : v4Net(d);
    }
    return ep;
  };

  for (int i = 0; i < rules; ++i) {
    FirewallRuleV2 r;
    r.id = fmt::format("rule_{}", i);
    r.enabled = d.pct(97);
    r.position = i;
    const uint32_t act = d.u() % 100;
    r.action = act < 70 ? "pass" : act < 90 ? "block" : "reject";
    r.quick = d.pct(85);
    r.log = d.pct(5);
    const uint32_t dir = d.u() % 100;
    r.direction = dir < 60 ? "in" : dir < 85 ? "out" : "both";
    const uint32_t ver = d.u() % 100;
    r.ip_version = ver < 50 ? "ipv4" : ver < 65 ? "ipv6" : "both";
    // Literal addresses pin one family; "both" rules use aliases or nothing.
    const std::string family = r.ip_version == "ipv6" ? "ip6" : "ip";
    const bool literalOk = r.ip_version != "both";
    r.description = fmt::format("policy line {} ({})", i, r.action);

    const uint32_t proto = d.u() % 100;
    r.protocol = proto < 45   ? "tcp"
                 : proto < 65 ? "udp"
                 : proto < 75 ? "tcp/udp"
                 : proto < 80 ? (r.ip_version == "ipv6" ? "icmpv6" : "icmp")
                              : "any";
    if ((r.protocol == "icmp" || r.protocol == "icmpv6") && r.ip_version == "both") {
      r.ip_version = "ipv4";
    }
    if (r.protocol == "icmp" && d.pct(60)) r.icmp_types = {"echo-request", "echo-reply"};
    if (r.protocol == "icmpv6" && d.pct(60)) r.icmp_types = {"echo-request"};

    const bool ported = r.protocol == "tcp" || r.protocol == "udp" || r.protocol == "tcp/udp";
    if (ported && d.pct(15)) {
      r.service = d.pick(services).name;
      r.protocol = "any";  // the service's own protocol takes over
    } else if (ported && d.pct(4)) {
      r.service_group = d.pct(50) ? "web" : "infra";
    } else if (ported) {
      const uint32_t p = d.u() % 100;
      if (p < 45) {
        r.destination_port = PortSpec{.kind = "single", .port = 1 + d.u() % 65535};
      } else if (p < 65) {
        const int64_t from = 1024 + d.u() % 60000;
        r.destination_port =
            PortSpec{.kind = "range", .from = from, .to = from + 1 + d.u() % 400};
      } else if (p < 80) {
        r.destination_port = PortSpec{.kind = "alias", .name = d.pick(portAliases)};
      }
      if (d.pct(8)) r.source_port = PortSpec{.kind = "range", .from = 1024, .to = 65535};
      if (r.protocol == "tcp" && d.pct(3)) r.tcp_flags = {"syn", "!ack"};
    }

    // Addresses: the local side of in/out rules, aliases and literals elsewhere.
    const uint32_t src = d.u() % 100;
    if (src < 35) {
      r.source.kind = "any";
    } else if (r.direction == "out" && src < 50) {
      r.source.kind = "this_firewall";
    } else {
      r.source = addrEndpoint(family, literalOk);
      r.invert_source = d.pct(3);
    }
    const uint32_t dst = d.u() % 100;
    if (dst < 25) {
      r.destination.kind = "any";
    } else if (r.direction == "in" && dst < 35) {
      r.destination.kind = "this_firewall";
    } else {
      r.destination = addrEndpoint(family, literalOk);
    }

    if (d.pct(12)) {
      r.source_zones = {d.pick(zoneNames)};
      if (d.pct(50)) r.destination_zones = {d.pick(zoneNames)};
      if (!r.destination_zones.empty() && r.destination_zones == r.source_zones) {
        r.destination_zones.clear();
      }
    } else if (d.pct(10)) {
      r.interfaces = {d.pick(ifaces)};
      r.invert_interface = d.pct(10);
    }

    if (d.pct(5)) r.schedule = d.pick(scheduleIds);
    if (d.pct(4)) {
      r.exclude_source = addrEndpoint(family, literalOk);
    } else if (d.pct(2)) {
      r.exclude_destination = addrEndpoint(family, literalOk);
    }
    if (d.pct(3)) r.state_match = {"new"};
    if (d.pct(2)) r.dscp = d.pct(50) ? "ef" : "af21";
    if (d.pct(2)) r.max_src_conn = 50 + d.u() % 200;
    if (d.pct(2)) r.max_src_conn_rate = 10 + d.u() % 90;
    if (r.action == "pass" && d.pct(2)) r.set_dscp = "cs1";
    if (d.pct(2)) r.source_os = d.pct(50) ? "linux" : "windows";
    cfg.rules.push_back(std::move(r));
  }
  return cfg;
}

// The configuration file that holds `cfg` as its firewall section.
// The links of the zones above, as the appliance has them, in this process's
// network namespace: WAN, LAN and DMZ, each a veth with its peer, up and
// addressed.
inline Error makeApplianceLinks() {
  for (const auto& [iface, v4, v6] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"eth0", "203.0.113.2/24", "2001:db8:ffff::2/64"},
           {"eth1", "192.168.1.1/24", "fd00:1::1/64"},
           {"eth2", "172.16.10.1/24", "fd00:2::1/64"}}) {
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", iface, "type", "veth", "peer", "name", iface + "p"},
             {"ip", "link", "set", iface, "up"},
             {"ip", "link", "set", iface + "p", "up"},
             {"ip", "addr", "add", v4, "dev", iface},
             {"ip", "addr", "add", v6, "dev", iface, "nodad"}}) {
      RunOptions o;
      o.argv = argv;
      if (const RunResult r = runProcess(o); r.error) {
        return Error(fmt::format("{}: {}: {}", fmt::join(argv, " "), r.error.message(), r.err));
      }
    }
  }
  return {};
}

inline std::string configDocument(const FirewallConfigV2& cfg) {
  return config::encodeDocument(json::Value::object(), "firewall",
                                [&](json::Writer& w) { json::encodeTo(w, cfg); });
}

}  // namespace zyt::bench
