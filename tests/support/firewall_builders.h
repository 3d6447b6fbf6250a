#pragma once
// Helpers the firewall tests share: an interface resolver answering from
// fixed tables, and builders of endpoints, rules and zones. Header-only: the
// test programs that include it link the firewall libraries themselves.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/compiler/iface_resolver.h"
#include "model/endpoint.h"
#include "model/firewall_v2.h"
#include "model/object_records.h"
#include "objects/nat_rules.h"

namespace zyt::test {

// Answers from fixed tables: iface → family → addresses or networks, and
// family → the firewall's own addresses. Anything not listed has none.
class FakeResolver : public firewall::IfaceResolver {
 public:
  using Strings = std::vector<std::string>;
  std::map<std::string, std::map<std::string, Strings, std::less<>>, std::less<>> addrs, nets;
  std::map<std::string, Strings, std::less<>> firewall;

  Strings IfaceAddrs(std::string_view iface, std::string_view family) const override {
    return lookup(addrs, iface, family);
  }
  Strings IfaceNetworks(std::string_view iface, std::string_view family) const override {
    return lookup(nets, iface, family);
  }
  Strings ThisFirewallAddrs(std::string_view family) const override {
    const auto it = firewall.find(family);
    return it == firewall.end() ? Strings{} : it->second;
  }

 private:
  template <class M>
  static Strings lookup(const M& m, std::string_view iface, std::string_view family) {
    const auto i = m.find(iface);
    if (i == m.end()) return {};
    const auto f = i->second.find(family);
    return f == i->second.end() ? Strings{} : f->second;
  }
};

// A FakeResolver that counts the questions put to it.
class CountingResolver : public FakeResolver {
 public:
  mutable int calls = 0;
  Strings IfaceAddrs(std::string_view iface, std::string_view family) const override {
    ++calls;
    return FakeResolver::IfaceAddrs(iface, family);
  }
  Strings IfaceNetworks(std::string_view iface, std::string_view family) const override {
    ++calls;
    return FakeResolver::IfaceNetworks(iface, family);
  }
  Strings ThisFirewallAddrs(std::string_view family) const override {
    ++calls;
    return FakeResolver::ThisFirewallAddrs(family);
  }
};

// An endpoint whose one argument goes where its kind wants it: the interface
// of iface_address and iface_network, the name of an alias, else the value.
inline firewall::Endpoint endpoint(std::string kind, std::string arg = "") {
  firewall::Endpoint e;
  e.kind = std::move(kind);
  if (e.kind == "iface_address" || e.kind == "iface_network") {
    e.iface = std::move(arg);
  } else if (e.kind == "alias") {
    e.name = std::move(arg);
  } else {
    e.value = std::move(arg);
  }
  return e;
}

inline objects::Zone zone(std::string name, std::string trust, std::vector<std::string> ifaces) {
  objects::Zone z;
  z.name = std::move(name);
  z.trust = std::move(trust);
  z.interfaces = std::move(ifaces);
  return z;
}

inline objects::Alias alias(std::string name, std::string type,
                            std::vector<std::string> entries) {
  objects::Alias a;
  a.name = std::move(name);
  a.type = std::move(type);
  a.entries = std::move(entries);
  return a;
}

// An alias whose id is its name, as the saved ones the renderers read.
inline objects::Alias savedAlias(std::string name, std::string type,
                                 std::vector<std::string> entries) {
  objects::Alias a = alias(std::move(name), std::move(type), std::move(entries));
  a.id = a.name;
  return a;
}

// A schedule window over `days` (0 is Sunday) from one "HH:MM" to another.
inline objects::ScheduleWindow window(json::Slice<int64_t> days, std::string from,
                                      std::string to) {
  objects::ScheduleWindow w;
  w.days = std::move(days);
  w.start_time = std::move(from);
  w.end_time = std::move(to);
  return w;
}

// A service of `protocol` ("tcp", "udp", "tcp/udp") on `ports`.
inline objects::Service service(std::string name, std::string protocol, std::string ports) {
  objects::Service s;
  s.name = std::move(name);
  s.protocol = std::move(protocol);
  s.ports = std::move(ports);
  return s;
}

// A port match on one port.
inline firewall::PortSpec single(int64_t port) {
  firewall::PortSpec p;
  p.kind = "single";
  p.port = port;
  return p;
}

// A rule as the editor sends it, IPv4 TCP from any to any; `extra` is
// spliced into the object.
inline std::string ruleJSON(const std::string& id, const std::string& extra = "",
                            const std::string& action = "pass") {
  std::string r = R"({"id":")" + id + R"(","enabled":true,"action":")" + action +
                  R"(","direction":"in","ip_version":"ipv4",)"
                  R"("protocol":"tcp","source":{"kind":"any"},"destination":{"kind":"any"})";
  if (!extra.empty()) r += "," + extra;
  return r + "}";
}

using RuleEdit = std::function<void(firewall::FirewallRuleV2&)>;

// An enabled pass rule for both families, in, any protocol, from any to
// any; `edit` changes what a case needs.
inline firewall::FirewallRuleV2 enabledRule(std::string id, const RuleEdit& edit = {}) {
  firewall::FirewallRuleV2 r;
  r.id = std::move(id);
  r.enabled = true;
  r.action = "pass";
  r.direction = "in";
  r.ip_version = "both";
  r.protocol = "any";
  r.source = endpoint("any");
  r.destination = endpoint("any");
  if (edit) edit(r);
  return r;
}

// enabledRule "r1" over TCP.
inline firewall::FirewallRuleV2 tcpRule(const RuleEdit& edit = {}) {
  return enabledRule("r1", [&](firewall::FirewallRuleV2& r) {
    r.protocol = "tcp";
    if (edit) edit(r);
  });
}

// enabledRule for IPv4 alone, quick: the rule the renderers start from.
inline firewall::FirewallRuleV2 quickV4Rule(std::string id, const RuleEdit& edit = {}) {
  return enabledRule(std::move(id), [&](firewall::FirewallRuleV2& r) {
    r.quick = true;
    r.ip_version = "ipv4";
    if (edit) edit(r);
  });
}

// A zone without trust, as the analyses see most zones.
inline objects::Zone zone(std::string name, std::vector<std::string> ifaces,
                          bool builtin = false) {
  objects::Zone z;
  z.name = std::move(name);
  z.interfaces = json::Slice<std::string>(std::move(ifaces));
  z.builtin = builtin;
  return z;
}

using NATEdit = std::function<void(objects::NATRule&)>;

// An enabled NAT rule of `kind` ("snat", "dnat", "one_to_one", "hairpin")
// that passes the API's checks as it stands, each kind with the fields it
// needs: a TCP port forward of 8443 on wan0 to 192.168.50.10:8080 (dnat,
// hairpin), the outside host 203.0.113.10 mapped to 192.168.50.10
// (one_to_one), masquerade of 192.168.50.0/24 out of wan0 (snat). The id is
// "nat_" and the kind; `edit` changes what a case needs.
inline objects::NATRule natRule(std::string_view kind, const NATEdit& edit = {}) {
  objects::NATRule r;
  r.id = "nat_" + std::string(kind);
  r.enabled = true;
  r.kind = std::string(kind);
  r.protocol = "any";
  r.source = endpoint("any");
  r.destination = endpoint("any");
  if (kind == "dnat" || kind == "hairpin") {
    r.interface = "wan0";
    r.protocol = "tcp";
    r.dest_port = "8443";
    r.translated_address = "192.168.50.10";
    r.translated_port = "8080";
  } else if (kind == "one_to_one") {
    r.interface = "wan0";
    r.destination = endpoint("host", "203.0.113.10");
    r.translated_address = "192.168.50.10";
  } else if (kind == "snat") {
    r.interface = "wan0";
    r.source = endpoint("network", "192.168.50.0/24");
  }
  if (edit) edit(r);
  return r;
}

// One natRule of every kind the NAT rules know, in their order: the rows
// come from the kind list itself, so a kind added later joins a table built
// on them.
inline std::vector<objects::NATRule> natRulesOfEveryKind(const NATEdit& edit = {}) {
  std::vector<objects::NATRule> out;
  for (const std::string_view kind : objects::kNATKinds) out.push_back(natRule(kind, edit));
  return out;
}

}  // namespace zyt::test
