// The order-shadow scan against every packet of a shrunken world: IPv4
// addresses 10.0.0.0-255 and IPv6 2001:db8::0-ff, each with one more value
// standing for every address outside, destination ports 0-15 and one
// outside, two interfaces and a third standing for all others. A rule's
// copy in one chain and family matches a product of one set per packet
// field, so "every packet of L is matched by E" is exact per field.
//
// Checked on random policies: every reported shadow is real (for "likely"
// through the ingress bound, real for sources from the arriving interface's
// networks; for "path", on that path; for a family split, in the families
// taken), and every full shadow by a single earlier quick rule whose fields
// the analysis models is reported. Both scans give the same records.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <bitset>
#include <map>
#include <random>
#include <set>

#include "firewall/compiler/chain_placement.h"
#include "diagnostics/ingress_bounds.h"
#include "diagnostics/order_shadows.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/json.h"
#include "support/firewall_builders.h"

namespace zyt::diagnostics {
namespace {

using firewall::Endpoint;
using firewall::FirewallConfigV2;
using firewall::FirewallRuleV2;
using Strings = std::vector<std::string>;

constexpr int kOutside = 256;  // every address beyond the shrunken range
constexpr int kPorts = 17;     // 0-15 and one outside
using Addrs = std::bitset<257>;
using Ifaces = std::bitset<4>;                   // "", eth1, eth2, eth9 (every other)
using ProtoPorts = std::bitset<2 * kPorts + 2>;  // tcp × ports, udp × ports, icmp, other

const Strings kIfaceNames = {"", "eth1", "eth2", "eth9"};
constexpr size_t kIcmp = 2 * kPorts;
constexpr size_t kOther = 2 * kPorts + 1;

// The low byte of an address of the shrunken range, or kOutside.
int slot(const net::IP& ip, bool v6) {
  const uint8_t* b = ip.bytes16();
  static const uint8_t v4Prefix[15] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0};
  static const uint8_t v6Prefix[15] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return std::equal(b, b + 15, v6 ? v6Prefix : v4Prefix) ? b[15] : kOutside;
}

// The addresses of one text in the family, or nothing when it is of the
// other family or unreadable.
std::optional<Addrs> textAddrs(const std::string& text, bool v6) {
  net::CIDR c;
  std::string t = text.find('/') == std::string::npos ? text + (v6 ? "/128" : "/32") : text;
  if (net::parseCIDR(t, c) || c.net.ip.is4() == v6) return std::nullopt;
  const int hostBits = c.net.maskBits - c.net.ones;
  Addrs out;
  if (hostBits > 8) {
    out.set();
    return out;  // the test pool has no such prefix but "any"
  }
  const int first = slot(c.net.ip, v6);
  if (first == kOutside) {
    out.set(kOutside);
    return out;
  }
  for (int i = 0; i < (1 << hostBits); ++i) out.set(static_cast<size_t>(first + i));
  return out;
}

struct World {
  FirewallConfigV2 cfg;
  test::FakeResolver res;
  objects::AliasMap aliases;
};

// The addresses an endpoint matches in the family, as the compiler writes
// it; nothing when it writes no line for it there.
std::optional<Addrs> endpointAddrs(const World& w, const Endpoint& e, bool invert, bool v6) {
  const std::string fam = v6 ? "ip6" : "ip";
  Strings texts;
  if (e.kind == "any") {
    return Addrs().set();
  } else if (e.kind == "host" || e.kind == "network") {
    texts = {e.value};
  } else if (e.kind == "alias") {
    const auto it = w.aliases.find(e.name);
    if (it == w.aliases.end() || (it->second.type != "host" && it->second.type != "network")) {
      return std::nullopt;
    }
    texts = it->second.entries;
  } else if (e.kind == "iface_network") {
    texts = w.res.IfaceNetworks(e.iface, fam);
  } else if (e.kind == "iface_address") {
    texts = w.res.IfaceAddrs(e.iface, fam);
  } else if (e.kind == "this_firewall") {
    texts = w.res.ThisFirewallAddrs(fam);
  } else {
    return std::nullopt;
  }
  Addrs out;
  bool any = false;
  for (const std::string& t : texts) {
    if (auto a = textAddrs(t, v6)) {
      out |= *a;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return invert ? ~out : out;
}

// One copy of a rule in one chain and family: the product of these sets.
struct Match {
  Ifaces iif, oif;
  Addrs src, dst;
  ProtoPorts pp;
};

bool isEmpty(const Match& m) {
  return m.iif.none() || m.oif.none() || m.src.none() || m.dst.none() || m.pp.none();
}

bool contains(const Match& e, const Match& l) {
  return (l.iif & ~e.iif).none() && (l.oif & ~e.oif).none() && (l.src & ~e.src).none() &&
         (l.dst & ~e.dst).none() && (l.pp & ~e.pp).none();
}

bool unmodelled(const FirewallRuleV2& r) { return !r.schedule.empty(); }

// What the rule's line matches; `under`: for a rule whose schedule the model
// cannot follow, nothing (it is the earlier rule), else everything the other
// fields allow (it is the later rule).
std::optional<Match> matchOf(const World& w, const objects::ZoneMap& zones, const FirewallRuleV2& r,
                             std::string_view chain, bool v6, bool under) {
  if (under && unmodelled(r)) return std::nullopt;
  if (v6 ? r.ip_version == "ipv4" : r.ip_version == "ipv6") return std::nullopt;
  for (const auto* names : {&r.source_zones, &r.destination_zones}) {
    if (objects::zoneHasNoInterfaces(*names, zones)) return std::nullopt;
  }
  const auto asked = firewall::ruleIfaceScope(chain, zones, r);
  if (!asked.conflict.empty()) return std::nullopt;  // no line in this chain
  if (chain == "forward" && !r.invert_interface && asked.ingress.size() == 1 &&
      asked.egress.size() == 1 && asked.ingress[0] == asked.egress[0]) {
    return std::nullopt;
  }
  const auto scope = firewall::chainEmittedIfaceScope(chain, asked.ingress, asked.egress, r);
  Match m;
  auto ifaceSet = [&](const Strings& list, bool present, bool invert) {
    Ifaces s;
    for (size_t i = 0; i < kIfaceNames.size(); ++i) {
      const bool real = !kIfaceNames[i].empty();
      if (real != present) continue;  // no interface on that side in this chain, or always one
      const bool listed = std::find(list.begin(), list.end(), kIfaceNames[i]) != list.end();
      if (list.empty() || listed != invert) s.set(i);
    }
    return s;
  };
  m.iif = ifaceSet(scope.ingress, chain != "output",
                   r.invert_interface && !asked.egressFromInterfaces);
  m.oif = ifaceSet(scope.egress, chain != "input", r.invert_interface && asked.egressFromInterfaces);
  const auto src = endpointAddrs(w, r.source, r.invert_source, v6);
  const auto dst = endpointAddrs(w, r.destination, r.invert_destination, v6);
  if (!src || !dst) return std::nullopt;
  m.src = *src;
  m.dst = *dst;
  std::bitset<kPorts> ports;
  if (r.destination_port && r.destination_port->kind == "single") {
    ports.set(static_cast<size_t>(r.destination_port->port));
  } else if (r.destination_port && r.destination_port->kind == "range") {
    for (int64_t p = r.destination_port->from; p <= r.destination_port->to; ++p) {
      ports.set(static_cast<size_t>(p));
    }
  } else {
    ports.set();
  }
  const std::string& proto = r.protocol;
  for (size_t p = 0; p < kPorts; ++p) {
    if (!ports.test(p)) continue;
    if (proto == "any" || proto == "tcp" || proto == "tcp/udp") m.pp.set(p);
    if (proto == "any" || proto == "udp" || proto == "tcp/udp") m.pp.set(kPorts + p);
  }
  if (proto == "any") m.pp.set(kOther);
  if (proto == "any" && !v6) m.pp.set(kIcmp);
  if (proto == "icmp") {
    if (v6) return std::nullopt;
    m.pp.set(kIcmp);
  }
  // A rule that narrows but keeps no match is not written.
  const bool narrows = !r.source_zones.empty() || !r.destination_zones.empty() ||
                       !r.interfaces.empty() || r.source.kind != "any" ||
                       r.destination.kind != "any";
  if (narrows && scope.ingress.empty() && scope.egress.empty() && r.source.kind == "any" &&
      r.destination.kind == "any" && proto == "any" && !r.destination_port && !unmodelled(r)) {
    return std::nullopt;
  }
  return m;
}

using test::endpoint;

World makeWorld(std::mt19937& rng) {
  World w;
  using test::zone;
  w.cfg.zones = std::vector{zone("lan", "trusted", {"eth1"}), zone("dmz", "dmz", {"eth2"}),
                            zone("inside", "trusted", {"eth1", "eth2"}),
                            zone("out", "untrusted", {"eth2"}), zone("opt", "trusted", {})};
  w.res.nets["eth1"]["ip"] = {"10.0.0.0/26"};
  w.res.nets["eth1"]["ip6"] = {"2001:db8::/122"};
  w.res.nets["eth2"]["ip"] = {"10.0.0.64/26", "10.0.0.64/26"};
  w.res.addrs["eth1"]["ip"] = {"10.0.0.1"};
  w.res.addrs["eth1"]["ip6"] = {"2001:db8::1"};
  w.res.addrs["eth2"]["ip"] = {"10.0.0.65"};
  w.res.firewall["ip"] = {"10.0.0.1", "10.0.0.65"};
  w.res.firewall["ip6"] = {"2001:db8::1"};
  using test::alias;
  std::uniform_int_distribution<int> byte(0, 255);
  w.cfg.aliases = std::vector{
      alias("mixed", "network",
            {fmt::format("10.0.0.{}/28", byte(rng) & 0xf0), fmt::format("10.0.0.{}", byte(rng)),
             fmt::format("2001:db8::{:x}/124", byte(rng) & 0xf0)}),
      alias("v4", "host",
            {fmt::format("10.0.0.{}", byte(rng)), fmt::format("10.0.0.{}", byte(rng))}),
      alias("ports", "port", {"80"})};
  if (rng() % 4 == 0) {
    objects::StaticRoute sr;
    sr.enabled = rng() % 2 == 0;
    sr.gateway = rng() % 2 ? "10.0.0.9" : "192.0.2.1";
    w.cfg.static_routes = std::vector{sr};
  }
  w.aliases = objects::aliasesMap(w.cfg.aliases);
  return w;
}

Endpoint randomEndpoint(std::mt19937& rng) {
  const int pick = static_cast<int>(rng() % 20);
  auto byte = [&] { return static_cast<int>(rng() % 256); };
  if (pick < 8) return endpoint("any");
  if (pick < 10) return endpoint("host", fmt::format("10.0.0.{}", byte()));
  if (pick == 10) return endpoint("host", fmt::format("2001:db8::{:x}", byte()));
  if (pick < 14) {
    const int len = 24 + static_cast<int>(rng() % 8);
    return endpoint("network", fmt::format("10.0.0.{}/{}", byte() & ~((1 << (32 - len)) - 1), len));
  }
  if (pick == 14) return endpoint("network", fmt::format("2001:db8::{:x}/{}", byte() & 0xc0, 122));
  if (pick == 15) return endpoint("alias", rng() % 2 ? "mixed" : "v4");
  if (pick == 16) return endpoint("alias", "ports");
  if (pick == 17) return endpoint("iface_network", rng() % 2 ? "eth1" : "eth2");
  if (pick == 18) return endpoint("iface_address", "eth1");
  return endpoint("this_firewall");
}

FirewallRuleV2 randomRule(std::mt19937& rng, int i) {
  auto one = [&](std::initializer_list<const char*> options) {
    const auto* it = options.begin() + rng() % options.size();
    return std::string(*it);
  };
  FirewallRuleV2 r;
  r.id = fmt::format("r{}", i);
  r.enabled = rng() % 10 != 0;
  r.position = static_cast<int64_t>(rng() % 40);
  r.quick = rng() % 5 != 0;
  r.action = one({"pass", "pass", "block", "reject"});
  r.direction = one({"in", "in", "", "out", "both"});
  r.ip_version = one({"both", "both", "ipv4", "ipv6"});
  r.protocol = one({"any", "any", "any", "tcp", "udp", "tcp/udp", "icmp"});
  if ((r.protocol == "tcp" || r.protocol == "udp" || r.protocol == "tcp/udp") && rng() % 3 == 0) {
    firewall::PortSpec p;
    if (rng() % 2) {
      p.kind = "single";
      p.port = static_cast<int64_t>(rng() % 16);
    } else {
      p.kind = "range";
      p.from = static_cast<int64_t>(rng() % 8);
      p.to = p.from + static_cast<int64_t>(rng() % 8);
    }
    r.destination_port = p;
  }
  const Strings zoneNames = {"lan", "dmz", "inside", "out", "opt"};
  if (rng() % 3 == 0) r.source_zones = {zoneNames[rng() % (rng() % 6 == 0 ? 5 : 4)]};
  if (rng() % 4 == 0) r.destination_zones = {zoneNames[rng() % 4]};
  if (rng() % 4 == 0) r.interfaces = {rng() % 2 ? "eth1" : "eth2"};
  if (rng() % 10 == 0) r.interfaces.push_back("eth2");
  r.source = randomEndpoint(rng);
  r.destination = randomEndpoint(rng);
  if (rng() % 15 == 0) r.invert_source = r.source.kind != "any";
  if (rng() % 15 == 0) r.invert_destination = r.destination.kind != "any";
  if (rng() % 20 == 0) r.invert_interface = true;
  if (rng() % 25 == 0) r.schedule = "sched_1";
  return r;
}

// Every earlier quick rule in the chain with nothing the analysis leaves
// out of its model.
bool modelled(const FirewallRuleV2& r) {
  return r.quick && !unmodelled(r) && !r.destination_port && !r.invert_source &&
         !r.invert_destination && !r.invert_interface;
}

TEST(OrderShadowsDifferential, ReportedShadowsAreRealAndFullShadowsAreReported) {
  std::mt19937 rng(20261215);
  int reported = 0, full = 0;
  for (int policy = 0; policy < 3000; ++policy) {
    World w = makeWorld(rng);
    const int n = 12 + static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) w.cfg.rules.push_back(randomRule(rng, i));
    // A few rules copy an earlier one with one field changed, so that
    // shadows are common.
    for (int i = 0; i < n / 3; ++i) {
      FirewallRuleV2 copy = w.cfg.rules[rng() % w.cfg.rules.size()];
      copy.id = fmt::format("c{}", i);
      copy.position += static_cast<int64_t>(rng() % 5);
      if (rng() % 2) copy.source = randomEndpoint(rng);
      if (rng() % 3 == 0) copy.protocol = "tcp";
      w.cfg.rules.push_back(copy);
    }
    const auto got = detectOrderShadowedRulesWith(w.cfg, w.res);
    ASSERT_EQ(json::marshal(got), json::marshal(detectOrderShadowedRulesPairwise(w.cfg, w.res)))
        << json::marshalIndent(w.cfg.rules);

    const objects::ZoneMap zones = objects::zonesMap(w.cfg.zones);
    std::map<std::string, const FirewallRuleV2*> byId;
    for (const auto& r : w.cfg.rules) byId[r.id] = &r;
    std::set<std::pair<std::string, std::string>> shadowed;  // rule, chain

    for (const RuleOrderShadow& s : got) {
      ++reported;
      shadowed.insert({s.rule_id, s.chain});
      const FirewallRuleV2& l = *byId.at(s.rule_id);
      const FirewallRuleV2& e = *byId.at(s.by_rule_id);
      const std::string where = s.severity + " " + s.chain + " " + json::marshal(e) + "\n" +
                                json::marshal(l) + "\n" + s.reason;
      // A likely record: which families it takes and whether the ingress
      // bound stood in for the source, as the likely test answers it.
      Strings taken = {"ip", "ip6"};
      bool viaBound = false;
      if (s.severity == "likely") {
        ShadowBoundCtx ctx(w.cfg, zones, w.aliases, w.res);
        const auto res =
            likelyOrderShadow(ctx, chainCopyOf(s.chain, zones, e), chainCopyOf(s.chain, zones, l));
        ASSERT_TRUE(res) << where;
        EXPECT_EQ(s.reason, likelyShadowReason(ruleLabel(e), *res));
        taken = res->covered;
        viaBound = res->usedIngressBound;
      }
      for (const bool v6 : {false, true}) {
        if (std::find(taken.begin(), taken.end(), v6 ? "ip6" : "ip") == taken.end()) continue;
        auto lm = matchOf(w, zones, l, s.chain, v6, false);
        if (!lm) continue;
        const auto em = matchOf(w, zones, e, s.chain, v6, true);
        const Strings pathIn = s.path.empty() ? Strings{} : [&] {
          const auto at = s.path.find("arriving on ");
          if (at == std::string::npos) return Strings{};
          return text::split(text::split(s.path.substr(at + 12), " ")[0], "/");
        }();
        const Strings pathOut = [&] {
          const auto at = s.path.find("leaving via ");
          return at == std::string::npos ? Strings{} : text::split(s.path.substr(at + 12), "/");
        }();
        // Check one arriving interface at a time, so that the bound can
        // narrow the source to that interface's networks.
        for (size_t i = 0; i < kIfaceNames.size(); ++i) {
          if (!lm->iif.test(i)) continue;
          if (!pathIn.empty() &&
              std::find(pathIn.begin(), pathIn.end(), kIfaceNames[i]) == pathIn.end())
            continue;
          Match part = *lm;
          part.iif.reset();
          part.iif.set(i);
          for (size_t o = 0; o < kIfaceNames.size(); ++o) {
            if (!pathOut.empty() &&
                std::find(pathOut.begin(), pathOut.end(), kIfaceNames[o]) == pathOut.end()) {
              part.oif.reset(o);
            }
          }
          if (viaBound) {
            Addrs own;
            for (const std::string& net : w.res.IfaceNetworks(kIfaceNames[i], v6 ? "ip6" : "ip")) {
              own |= textAddrs(net, v6).value_or(Addrs());
            }
            part.src &= own;
          }
          if (isEmpty(part)) continue;
          ASSERT_TRUE(em && contains(*em, part))
              << where << " family " << v6 << " iif " << kIfaceNames[i];
        }
      }
    }

    // Full shadows by one earlier modelled quick rule.
    std::vector<const FirewallRuleV2*> order;
    for (const auto& r : w.cfg.rules) {
      if (r.enabled) order.push_back(&r);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](auto* a, auto* b) { return a->position < b->position; });
    for (size_t li = 0; li < order.size(); ++li) {
      const FirewallRuleV2& l = *order[li];
      if (l.invert_interface) continue;
      for (const std::string& chain : firewall::chainsForRule(l)) {
        for (size_t ei = 0; ei < li; ++ei) {
          const FirewallRuleV2& e = *order[ei];
          const auto chains = firewall::chainsForRule(e);
          if (!modelled(e) || std::find(chains.begin(), chains.end(), chain) == chains.end())
            continue;
          bool any = false, covered = true;
          for (const bool v6 : {false, true}) {
            const auto lm = matchOf(w, zones, l, chain, v6, false);
            if (!lm || isEmpty(*lm)) continue;
            any = true;
            const auto em = matchOf(w, zones, e, chain, v6, true);
            covered = covered && em && contains(*em, *lm);
          }
          if (!any || !covered) continue;
          ++full;
          EXPECT_TRUE(shadowed.contains({l.id, chain})) << chain << "\n"
                                                        << json::marshal(e) << "\n"
                                                        << json::marshal(l);
          break;
        }
      }
    }
  }
  RecordProperty("shadows_reported", reported);
  RecordProperty("full_shadows", full);
  // The policies must exercise both directions of the check.
  EXPECT_GT(reported, 3000);
  EXPECT_GT(full, 1000);
}

// Policies of hundreds of rules, many of them copies of one another, so that
// classes, shared interface copies and the index's tables hold many entries
// each: the indexed scan still gives the walk's records.
TEST(OrderShadowsDifferential, LargePoliciesGiveThePairwiseRecords) {
  std::mt19937 rng(20261217);
  size_t records = 0;
  for (int policy = 0; policy < 20; ++policy) {
    World w = makeWorld(rng);
    const int n = 300 + static_cast<int>(rng() % 300);
    for (int i = 0; i < n; ++i) {
      if (i > 0 && rng() % 2 == 0) {
        FirewallRuleV2 copy = w.cfg.rules[rng() % w.cfg.rules.size()];
        copy.id = fmt::format("c{}", i);
        if (rng() % 2) copy.source = randomEndpoint(rng);
        if (rng() % 2) copy.destination = randomEndpoint(rng);
        w.cfg.rules.push_back(copy);
      } else {
        w.cfg.rules.push_back(randomRule(rng, i));
      }
    }
    const auto got = detectOrderShadowedRulesWith(w.cfg, w.res);
    records += got.size();
    ASSERT_EQ(json::marshal(got), json::marshal(detectOrderShadowedRulesPairwise(w.cfg, w.res)))
        << "policy " << policy;
  }
  EXPECT_GT(records, 2000u);
}

}  // namespace
}  // namespace zyt::diagnostics
