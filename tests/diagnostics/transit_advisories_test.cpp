#include "diagnostics/transit_advisories.h"
#include "diagnostics/never_match.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/json.h"
#include "platform/text.h"
#include "support/firewall_builders.h"
#include "support/temp_root.h"

namespace zyt::diagnostics {
namespace {

using firewall::Endpoint;
using firewall::FirewallRuleV2;
using firewall::RuleRenderRefusal;
using Strings = std::vector<std::string>;

using test::FakeResolver;

Endpoint ep(std::string kind, std::string arg = "") {
  return test::endpoint(std::move(kind), std::move(arg));
}

FirewallRuleV2 baseRule(std::string id = "r1") { return test::enabledRule(std::move(id)); }

// A rule addressed to eth1's own address but scoped to wan (eth0).
FirewallRuleV2 localDestRule(std::string id = "r1") {
  FirewallRuleV2 r = baseRule(std::move(id));
  r.description = "to the box";
  r.destination = ep("iface_address", "eth1");
  r.destination_zones = {"wan"};
  return r;
}

objects::Zone zone(std::string name, Strings ifaces, bool builtin = false) {
  objects::Zone z;
  z.name = std::move(name);
  z.interfaces = json::Slice<std::string>(std::move(ifaces));
  z.builtin = builtin;
  return z;
}

objects::ZoneMap zones() {
  objects::ZoneMap m;
  for (auto z : {zone("wan", {"eth0"}), zone("lan", {"eth1"}), zone("guest", {"eth3"}),
                 zone("empty", {})}) {
    m[z.name] = z;
  }
  return m;
}

const std::string kForward =
    "The forward copy of this rule renders that address together with the zone's oifname and "
    "counts 0 forever.";
const std::string kInputKeeps =
    "The input copy carries the zone's oifname too, which the input chain has no egress "
    "interface to satisfy, so that copy counts 0 rather than counting traffic to the firewall "
    "the rule was never scoped to.";
const std::string kInputDrops =
    "The input copy carries no oifname at all (the input chain has no egress interface), so the "
    "destination zone is dropped from it and it matches traffic to the firewall from wherever "
    "the source scope allows -- any packets counted on this rule belong to that copy, not to "
    "forwarded traffic.";
const std::string kInputOnly =
    "Only an input-chain line is rendered, and the input chain has no egress interface, so the "
    "destination zone is dropped from it entirely: what is loaded matches traffic to the "
    "firewall regardless of that zone.";
const std::string kOutput =
    "The output copy matches only traffic the firewall itself sends, never traffic passing "
    "through it.";
const std::string kNoCopy =
    "No copy of this rule is rendered into a chain that carries forwarded traffic.";

std::string reasonFor(const std::string& label, const std::string& zoneList,
                      const std::string& note) {
  return "destination \"" + label +
         "\" is one of the firewall's OWN addresses, so only traffic addressed to the firewall "
         "can match this rule -- a packet passing THROUGH the firewall carries the address of "
         "the host it is going to, never ours. Destination zone " +
         zoneList +
         " describes traffic on its way OUT of the firewall, which such a packet never is. " +
         note +
         " To filter traffic passing through the firewall, set the destination to the host, "
         "network or alias it is addressed to. To keep this rule about traffic TO the firewall, "
         "clear the destination zone.";
}

TEST(LocalDestTransitAdvisory, FillsTheRecord) {
  const auto adv = localDestTransitAdvisory(localDestRule(), zones());
  ASSERT_TRUE(adv.has_value());
  // Exactly as written out: a pass rule to a local address lands in input only.
  const RuleRenderRefusal want{
      .rule_id = "r1",
      .description = "to the box",
      .field = "destination",
      .reason =
      "destination \"Interface address (eth1)\" is one of the firewall's OWN addresses, so only "
      "traffic addressed to the firewall can match this rule -- a packet passing THROUGH the "
      "firewall carries the address of the host it is going to, never ours. Destination zone "
      "wan describes traffic on its way OUT of the firewall, which such a packet never is. Only "
      "an input-chain line is rendered, and the input chain has no egress interface, so the "
      "destination zone is dropped from it entirely: what is loaded matches traffic to the "
      "firewall regardless of that zone. To filter traffic passing through the firewall, set "
      "the destination to the host, network or alias it is addressed to. To keep this rule "
      "about traffic TO the firewall, clear the destination zone.",
      .state = "rendered",
      .severity = "advisory"};
  EXPECT_EQ(json::marshal(*adv), json::marshal(want));
}

TEST(LocalDestTransitAdvisory, Cases) {
  struct Case {
    std::string name;
    std::function<void(FirewallRuleV2&)> edit;
    std::string want;  // the reason; "" for no advisory
  };
  const std::vector<Case> cases = {
      {"destination zone holds the interface, no source zone",
       [](FirewallRuleV2& r) { r.destination_zones = {"lan"}; }, ""},
      {"destination zone holds it, source zone does not",
       [](FirewallRuleV2& r) {
         r.destination_zones = {"lan"};
         r.source_zones = {"wan"};
       },
       reasonFor("Interface address (eth1)", "lan", kInputOnly)},
      {"destination zone and source zone both hold it",
       [](FirewallRuleV2& r) {
         r.destination_zones = {"lan"};
         r.source_zones = {"lan"};
       },
       ""},
      {"several zones joined by +",
       [](FirewallRuleV2& r) { r.destination_zones = {"wan", "guest"}; },
       reasonFor("Interface address (eth1)", "wan+guest", kInputOnly)},
      {"this_firewall has no pinned interface",
       [](FirewallRuleV2& r) { r.destination = ep("this_firewall"); }, ""},
      {"loopback is pinned to lo", [](FirewallRuleV2& r) { r.destination = ep("loopback"); },
       reasonFor("Loopback", "wan", kInputOnly)},
      {"iface_address without interface",
       [](FirewallRuleV2& r) { r.destination = ep("iface_address", ""); }, ""},
      {"unknown destination zone", [](FirewallRuleV2& r) { r.destination_zones = {"nosuch"}; },
       ""},
      {"one destination zone without interfaces",
       [](FirewallRuleV2& r) { r.destination_zones = {"wan", "empty"}; }, ""},
      {"no destination zone", [](FirewallRuleV2& r) { r.destination_zones = {}; }, ""},
      {"inverted destination", [](FirewallRuleV2& r) { r.invert_destination = true; }, ""},
      {"destination not local", [](FirewallRuleV2& r) { r.destination = ep("host", "192.0.2.1"); },
       ""},
      {"local source iface_address",
       [](FirewallRuleV2& r) { r.source = ep("iface_address", "eth0"); }, ""},
      {"local source loopback", [](FirewallRuleV2& r) { r.source = ep("loopback"); }, ""},
      {"local source this_firewall", [](FirewallRuleV2& r) { r.source = ep("this_firewall"); },
       ""},
      {"block rule: forward copy too",
       [](FirewallRuleV2& r) { r.action = "block"; },
       reasonFor("Interface address (eth1)", "wan", kForward + " " + kInputDrops)},
  };
  const objects::ZoneMap z = zones();
  for (const Case& c : cases) {
    FirewallRuleV2 r = localDestRule();
    c.edit(r);
    const auto adv = localDestTransitAdvisory(r, z);
    EXPECT_EQ(adv ? adv->reason : "", c.want) << c.name;
  }
}

TEST(LocalDestChainNote, OneSentencePerRenderedCopy) {
  struct Case {
    std::string name;
    std::function<void(FirewallRuleV2&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"input only, egress dropped", [](FirewallRuleV2&) {}, kInputOnly},
      {"input and forward, egress dropped", [](FirewallRuleV2& r) { r.action = "block"; },
       kForward + " " + kInputDrops},
      {"input and forward, both sides pair up",
       [](FirewallRuleV2& r) {
         r.action = "block";
         r.source_zones = {"lan"};
       },
       kForward + " " + kInputKeeps},
      {"input and output", [](FirewallRuleV2& r) { r.direction = "both"; },
       kInputDrops + " " + kOutput},
      {"input, forward and output",
       [](FirewallRuleV2& r) {
         r.action = "block";
         r.direction = "both";
       },
       kForward + " " + kInputDrops + " " + kOutput},
      {"no chain at all",
       [](FirewallRuleV2& r) {
         r.destination = ep("any");
         r.destination_zones = {};
         r.direction = "sideways";
       },
       kNoCopy},
  };
  const objects::ZoneMap z = zones();
  for (const Case& c : cases) {
    FirewallRuleV2 r = localDestRule();
    c.edit(r);
    EXPECT_EQ(localDestChainNote(r, z), c.want) << c.name;
  }
}

TEST(DestZoneContradictsLocalDest, Cases) {
  const objects::ZoneMap z = zones();
  FirewallRuleV2 r = localDestRule();
  EXPECT_TRUE(destZoneContradictsLocalDest(r, z));
  r.destination_zones = {"lan"};
  EXPECT_FALSE(destZoneContradictsLocalDest(r, z));
  r.source_zones = {"guest"};
  EXPECT_TRUE(destZoneContradictsLocalDest(r, z));
  r.source_zones = {"guest", "nosuch"};  // an unknown zone may hold it
  EXPECT_FALSE(destZoneContradictsLocalDest(r, z));
  r.destination = ep("this_firewall");
  r.source_zones = {"guest"};
  EXPECT_FALSE(destZoneContradictsLocalDest(r, z));
}

TEST(LocalDestPinnedIface, Kinds) {
  EXPECT_EQ(localDestPinnedIface(ep("iface_address", "eth4")), "eth4");
  EXPECT_EQ(localDestPinnedIface(ep("iface_address", "")), "");
  EXPECT_EQ(localDestPinnedIface(ep("loopback")), "lo");
  EXPECT_EQ(localDestPinnedIface(ep("this_firewall")), "");
  EXPECT_EQ(localDestPinnedIface(ep("iface_network", "eth4")), "");
}

// The configuration's zones and aliases for the collection tests.
firewall::FirewallConfigV2 config() {
  firewall::FirewallConfigV2 cfg;
  cfg.zones = json::Slice<objects::Zone>(
      std::vector<objects::Zone>{zone("wan", {}, true), zone("lan", {"eth1"}, true)});
  objects::Alias net;
  net.name = "net10";
  net.type = "network";
  net.entries = json::Slice<std::string>(Strings{"10.0.0.0/8"});
  cfg.aliases = json::Slice<objects::Alias>(std::vector<objects::Alias>{net});
  return cfg;
}

class TransitMatchAdvisories : public testing::Test {
 protected:
  test::TempRoot root;
  FakeResolver resolver;
};

TEST_F(TransitMatchAdvisories, FillsBuiltinZonesFromRoles) {
  firewall::FirewallConfigV2 cfg = config();
  cfg.rules = json::Slice<FirewallRuleV2>(std::vector<FirewallRuleV2>{localDestRule()});

  // Without roles the built-in wan zone stays empty, and says nothing.
  EXPECT_TRUE(transitMatchAdvisories(cfg, {}, resolver).empty());

  root.write("/etc/zyt/interfaces.conf", "WAN_IF=eth0\nLAN_IF=eth1\n");
  const auto got = transitMatchAdvisories(cfg, {}, resolver);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].reason, reasonFor("Interface address (eth1)", "wan", kInputOnly));
  EXPECT_TRUE(cfg.zones[0].interfaces.empty()) << "the caller's zones were changed";
}

TEST_F(TransitMatchAdvisories, OnePerRuleInRuleOrder) {
  root.write("/etc/zyt/interfaces.conf", "WAN_IF=eth0\nLAN_IF=eth1\n");
  firewall::FirewallConfigV2 cfg = config();

  FirewallRuleV2 disabled = localDestRule("off");
  disabled.enabled = false;
  FirewallRuleV2 reported = localDestRule("seen");
  // A local-destination advisory and an exclusion covering everything: the
  // first one only.
  FirewallRuleV2 both = localDestRule("both");
  both.exclude_source = ep("network", "0.0.0.0/0");
  FirewallRuleV2 cancels = baseRule("cancels");
  cancels.source = ep("alias", "net10");
  cancels.exclude_source = ep("alias", "net10");
  FirewallRuleV2 gap = baseRule("gap");
  gap.exclude_source = ep("alias", "net10");
  FirewallRuleV2 clean = baseRule("clean");
  cfg.rules = json::Slice<FirewallRuleV2>(
      std::vector<FirewallRuleV2>{disabled, gap, reported, both, clean, cancels});

  const auto got = transitMatchAdvisories(cfg, {"seen"}, resolver);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].rule_id, "gap");
  EXPECT_EQ(got[0].headline, "IPv4-only exclusion");
  EXPECT_EQ(got[1].rule_id, "both");
  EXPECT_EQ(got[1].field, "destination");
  EXPECT_EQ(got[1].headline, "");
  EXPECT_EQ(got[2].rule_id, "cancels");
  EXPECT_EQ(got[2].headline, "exclusion cancels this rule");
}

// A TCP or UDP rule takes only its own protocol's members of a group: the
// members of the other one are said, since the rule's line used to take them.
TEST_F(TransitMatchAdvisories, AServiceGroupNarrowedToTheRulesProtocolIsSaid) {
  firewall::FirewallConfigV2 cfg;
  auto svc = [](std::string name, std::string protocol, std::string ports) {
    objects::Service s;
    s.name = std::move(name);
    s.protocol = std::move(protocol);
    s.ports = std::move(ports);
    return s;
  };
  cfg.services = {svc("web", "tcp", "80,443"), svc("dns", "udp", "53"),
                  svc("ntp", "udp", "123"), svc("both", "tcp/udp", "500"),
                  svc("ping", "icmp", "")};
  objects::ServiceGroup mixed;
  mixed.name = "mixed";
  mixed.members = json::Slice<std::string>(Strings{"web", "dns", "both", "ntp", "ping"});
  objects::ServiceGroup udpOnly;
  udpOnly.name = "udp-only";
  udpOnly.members = json::Slice<std::string>(Strings{"dns"});
  cfg.service_groups = {mixed, udpOnly};

  const struct {
    const char* name;
    std::string protocol, group;
    Strings leftOut;  // empty: no advisory
  } cases[] = {
      {"TCP rule, UDP members", "tcp", "mixed", {"dns", "ntp"}},
      {"UDP rule, TCP members", "udp", "mixed", {"web"}},
      {"a rule of both takes all", "tcp/udp", "mixed", {}},
      {"any protocol takes all", "any", "mixed", {}},
      // No member of its protocol: a refusal, not an advisory.
      {"TCP rule, only UDP members", "tcp", "udp-only", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirewallRuleV2 rule = baseRule();
    rule.protocol = c.protocol;
    rule.service_group = c.group;
    const auto adv = serviceGroupNarrowingAdvisory(rule, cfg);
    if (c.leftOut.empty()) {
      EXPECT_FALSE(adv) << adv->reason;
      continue;
    }
    ASSERT_TRUE(adv);
    EXPECT_EQ(adv->state, "rendered");
    EXPECT_EQ(adv->severity, "advisory");
    EXPECT_EQ(adv->field, "service group");
    EXPECT_NE(adv->reason.find("service(s) " + text::join(c.leftOut, ", ") + ","),
              std::string::npos)
        << adv->reason;
  }
  FirewallRuleV2 rule = baseRule();
  rule.protocol = "tcp";
  rule.service_group = "mixed";
  EXPECT_EQ(serviceGroupNarrowingAdvisory(rule, cfg)->reason,
            "service group \"mixed\" also holds the UDP service(s) dns, ntp, and this is a TCP "
            "rule, so its line matches only the group's TCP ports: the UDP ones are not matched "
            "(before, a TCP rule took every member's ports as TCP ports). To match them too, set "
            "the rule's protocol to tcp/udp (each member then matches on its own protocol) or add a "
            "UDP rule for them.");
  cfg.rules = json::Slice<FirewallRuleV2>(std::vector<FirewallRuleV2>{rule});
  const auto listed = transitMatchAdvisories(cfg, {}, resolver);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].headline, "matches only the TCP services of group mixed");
}

// A tag test after two non-quick rules that tag overlapping traffic with
// different tags: the later tag replaces the earlier one.
TEST(TagReplacedAdvisory, ATestedTagALaterRuleMayReplace) {
  auto tagging = [](std::string id, int64_t pos, std::string tag, bool quick = false) {
    return test::enabledRule(std::move(id), [&](FirewallRuleV2& r) {
      r.position = pos;
      r.source = test::endpoint("network", "10.0.0.0/24");
      r.set_tag = tag;
      r.quick = quick;
    });
  };
  FirewallRuleV2 test = test::enabledRule("t", [](FirewallRuleV2& r) {
    r.position = 9;
    r.quick = true;
    r.action = "block";
    r.source = test::endpoint("network", "10.0.0.0/24");
    r.match_tag = "voip";
  });
  struct Case {
    const char* name;
    std::vector<FirewallRuleV2> before;
    bool advised;
  };
  const std::vector<Case> cases = {
      {"voip then h", {tagging("a", 1, "voip"), tagging("b", 2, "h")}, true},
      {"h then voip: voip is the last set", {tagging("a", 1, "h"), tagging("b", 2, "voip")}, false},
      {"voip alone", {tagging("a", 1, "voip")}, false},
      {"the other tag set by a quick rule", {tagging("a", 1, "voip"), tagging("b", 2, "h", true)},
       false},
      {"the other tag set after the test", {tagging("a", 1, "voip"), tagging("b", 10, "h")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    firewall::FirewallConfigV2 cfg;
    cfg.rules = json::Slice<FirewallRuleV2>(c.before);
    cfg.rules.push_back(test);
    const auto adv = tagReplacedAdvisory(cfg.rules.back(), cfg);
    ASSERT_EQ(adv.has_value(), c.advised);
    if (!adv) continue;
    EXPECT_EQ(adv->rule_id, "t");
    EXPECT_EQ(adv->severity, "advisory");
    EXPECT_EQ(adv->field, "match_tag");
    EXPECT_NE(adv->reason.find("rule \"b\" tags what it matches \"h\""), std::string::npos)
        << adv->reason;
  }
}

}  // namespace
}  // namespace zyt::diagnostics
