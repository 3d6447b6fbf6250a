#include "diagnostics/counter_notes.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "diagnostics/never_match.h"
#include "support/firewall_builders.h"
#include "support/temp_root.h"

namespace zyt::diagnostics {
namespace {

using firewall::FirewallRuleV2;
using firewall::PortSpec;
using test::endpoint;
using test::enabledRule;

const std::string kPartialText =
    "Only the first packet of a new connection reaches this rule \u2014 an \"established,related "
    "accept\" above it (which keeps your admin session alive while rules are applied) handles "
    "the rest. A 0 packet count here is expected and does not mean the rule is broken.";

std::string deadReason(const std::string& subject, const std::string& closing,
                       const std::string& tail) {
  return "The forward (transit) copy of this rule can never match: " + subject + " " + closing +
         ", and traffic passing THROUGH the box never carries one \u2014 a packet addressed to "
         "the firewall is delivered locally and is seen in the input chain, and a packet sent BY "
         "the firewall is seen in the output chain." +
         tail;
}

const std::string kOwnAddress = "is an address of the firewall itself";
const std::string kInputCopy =
    " The input copy of this rule is unaffected and is where it does its work; the packet count "
    "you see is that copy's.";

using test::single;
PortSpec range(int64_t from, int64_t to) {
  return PortSpec{.kind = "range", .from = from, .to = to};
}

FirewallRuleV2 onPort(std::optional<PortSpec> port,
                      const std::function<void(FirewallRuleV2&)>& more = {}) {
  return enabledRule("r1", [&](FirewallRuleV2& r) {
    r.ip_version = "ipv4";
    r.protocol = "tcp";
    r.destination = endpoint("this_firewall");
    r.destination_port = port;
    if (more) more(r);
  });
}

class CounterNotesTest : public ::testing::Test {
 protected:
  void roles(const std::string& conf) { root.write("/etc/zyt/interfaces.conf", conf); }

  std::vector<RuleShadow> notes(const FirewallRuleV2& rule,
                                const std::optional<LoadedChains>& loaded = std::nullopt) {
    firewall::FirewallConfigV2 cfg;
    cfg.zones = {test::zone("lan", {"eth1"}, true), test::zone("wan", {}, true)};
    cfg.rules = {rule};
    return detectShadowedRulesWith(cfg, loaded ? &*loaded : nullptr);
  }

  test::TempRoot root;
};

TEST_F(CounterNotesTest, InputNotesByPortAndRole) {
  const std::string lanOnly = "LAN_IF=eth1\n";
  const std::string withWan = "LAN_IF=eth1\nWAN_IF=eth0\n";
  struct Case {
    const char* name;
    std::string roles;
    FirewallRuleV2 rule;
    std::string severity;
    std::string reasonStart;
  };
  const Case cases[] = {
      {"ssh, no untrusted interface", lanOnly, onPort(single(22)), "always",
       "Management traffic (SSH/HTTP/HTTPS) to the firewall is accepted ABOVE this rule"},
      {"ssh, wan exists, rule unbound", withWan, onPort(single(22)), "guard_yields",
       "Management/DNS traffic to the firewall is accepted above this rule"},
      {"ssh, bound to the wan interface", withWan,
       onPort(single(22), [](FirewallRuleV2& r) { r.interfaces = {"eth0", "eth1"}; }),
       "guard_yields", "Management/DNS traffic"},
      {"ssh, bound to lan only", withWan,
       onPort(single(22), [](FirewallRuleV2& r) { r.interfaces = {"eth1"}; }), "always",
       "Management traffic (SSH/HTTP/HTTPS)"},
      {"ssh, lan by zone", withWan,
       onPort(single(22), [](FirewallRuleV2& r) { r.source_zones = {"lan"}; }), "always",
       "Management traffic (SSH/HTTP/HTTPS)"},
      {"wan zone filled from the roles", withWan,
       onPort(single(443), [](FirewallRuleV2& r) { r.source_zones = {"wan"}; }), "guard_yields",
       "Management/DNS traffic"},
      {"range 20-23 holds 22", lanOnly, onPort(range(20, 23)), "always",
       "Management traffic (SSH/HTTP/HTTPS)"},
      {"range 50-70 holds 53", lanOnly, onPort(range(50, 70)), "always",
       "DNS and DHCP to the firewall are accepted ABOVE this rule"},
      {"range 50-70 with a wan", withWan, onPort(range(50, 70)), "guard_yields",
       "Management/DNS traffic"},
      {"both families: management wins", lanOnly, onPort(range(20, 60)), "always",
       "Management traffic (SSH/HTTP/HTTPS)"},
      {"dhcp", lanOnly, onPort(single(68)), "always", "DNS and DHCP"},
      {"protocol plays no part", lanOnly,
       onPort(single(53), [](FirewallRuleV2& r) { r.protocol = "udp"; }), "always",
       "DNS and DHCP"},
      {"other port", lanOnly, onPort(single(8080)), "partial", kPartialText},
      {"port any", lanOnly, onPort(PortSpec{.kind = "any"}), "partial", kPartialText},
      {"no port", lanOnly, onPort(std::nullopt), "partial", kPartialText},
      {"port alias touches nothing", lanOnly, onPort(PortSpec{.kind = "alias", .name = "web"}),
       "partial", kPartialText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    roles(c.roles);
    const std::vector<RuleShadow> got = notes(c.rule);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rule_id, "r1");
    EXPECT_EQ(got[0].chain, "input");
    EXPECT_EQ(got[0].severity, c.severity);
    EXPECT_TRUE(got[0].reason.starts_with(c.reasonStart)) << got[0].reason;
  }
}

TEST_F(CounterNotesTest, ForwardDeadCopies) {
  roles("LAN_IF=eth1\n");
  auto block = [](const firewall::Endpoint& dst) {
    return enabledRule("r1", [&](FirewallRuleV2& r) {
      r.action = "block";
      r.destination = dst;
    });
  };
  const std::string loopbackTail =
      " Its other copies count 0 as well, and that is the correct result: `iifname \"lo\" "
      "accept` (zyt-admin-lo) is emitted above every user rule in the input chain and `oifname "
      "\"lo\" accept` (zyt-admin-lo-out) above every user rule in the output chain, so loopback "
      "traffic \u2014 including nginx reaching the admin API on 127.0.0.1:8080 \u2014 is accepted "
      "before this rule is ever reached. A 0 packet count in every chain is what this rule is "
      "expected to show, not a sign that it is broken. If a counter on this row IS climbing, the "
      "line in the kernel is not this rule: saving does not apply, so an edited row keeps "
      "showing the previously applied version's counters until you click Apply.";
  const std::string noOther =
      " This rule has no other copy in the ruleset, so it can never match at all.";
  const std::string ifaceAddressHint =
      " To filter traffic passing THROUGH the firewall, set the destination to the host, network "
      "or alias that traffic is addressed to -- \"Interface network\" matches the subnet behind "
      "an interface, where \"Interface address\" matches only the firewall's own address on it.";
  struct Case {
    const char* name;
    FirewallRuleV2 rule;
    std::optional<LoadedChains> loaded;
    std::string reason;
  };
  const Case cases[] = {
      {"to this firewall, input and forward loaded", block(endpoint("this_firewall")),
       LoadedChains{{"r1", {"input", "forward"}}},
       deadReason("destination This Firewall", kOwnAddress, kInputCopy) + " " + kPartialText},
      {"no loaded map holds every chain", block(endpoint("this_firewall")), std::nullopt,
       deadReason("destination This Firewall", kOwnAddress, kInputCopy) + " " + kPartialText},
      {"to loopback", block(endpoint("loopback")), LoadedChains{{"r1", {"input", "forward"}}},
       deadReason("destination Loopback",
                  "is the box's own loopback range, which cannot be routed off the host at all",
                  loopbackTail)},
      {"interface address, forward alone loaded", block(endpoint("iface_address", "eth1")),
       LoadedChains{{"r1", {"forward"}}},
       deadReason("destination Interface address (eth1)", kOwnAddress, noOther) +
           ifaceAddressHint},
      {"both sides local: the source describes it",
       enabledRule("r1",
                   [](FirewallRuleV2& r) {
                     r.action = "block";
                     r.source = endpoint("this_firewall");
                     r.destination = endpoint("iface_address", "eth1");
                   }),
       LoadedChains{{"r1", {"input", "forward"}}},
       deadReason("source This Firewall", kOwnAddress, kInputCopy) + " " + kPartialText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RuleShadow> got = notes(c.rule, c.loaded);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].chain, "forward");
    EXPECT_EQ(got[0].severity, "forward_dead");
    EXPECT_EQ(got[0].reason, c.reason);
  }
}

TEST_F(CounterNotesTest, RulesWithoutANote) {
  roles("LAN_IF=eth1\n");
  const FirewallRuleV2 impossible = enabledRule("r1", [](FirewallRuleV2& r) {
    r.direction = "out";
    r.source = endpoint("mac", "aa:bb:cc:dd:ee:ff");
  });
  ASSERT_FALSE(impossibleRuleReason(impossible, {}).empty());
  struct Case {
    const char* name;
    FirewallRuleV2 rule;
    std::optional<LoadedChains> loaded;
  };
  const Case cases[] = {
      {"disabled", onPort(single(22), [](FirewallRuleV2& r) { r.enabled = false; }),
       std::nullopt},
      {"absent from the loaded map", onPort(single(22)), LoadedChains{{"other", {"input"}}}},
      {"impossible but not live", impossible, LoadedChains{}},
      {"an empty loaded map", onPort(single(22)), LoadedChains{}},
      {"forward-only copy of a transit rule",
       enabledRule("r1", [](FirewallRuleV2& r) { r.destination = endpoint("host", "10.0.0.1"); }),
       LoadedChains{{"r1", {"forward"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(notes(c.rule, c.loaded).empty());
  }
}

TEST_F(CounterNotesTest, ImpossibleRuleIsCapitalisedAndAlone) {
  roles("LAN_IF=eth1\n");
  const FirewallRuleV2 rule = enabledRule("r1", [](FirewallRuleV2& r) {
    r.direction = "out";
    r.source = endpoint("mac", "aa:bb:cc:dd:ee:ff");
  });
  const std::string why = impossibleRuleReason(rule, {});
  ASSERT_TRUE(why.starts_with("this rule can never match: ")) << why;
  const std::vector<RuleShadow> got = notes(rule, LoadedChains{{"r1", {"output"}}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].severity, "impossible");
  EXPECT_EQ(got[0].chain, "");
  EXPECT_EQ(got[0].reason, "T" + why.substr(1));
}

TEST_F(CounterNotesTest, StoredOrderAndTheCallersZonesKept) {
  roles("LAN_IF=eth1\nWAN_IF=eth0\n");
  firewall::FirewallConfigV2 cfg;
  cfg.zones = {test::zone("wan", {}, true)};
  cfg.rules = {onPort(single(53), [](FirewallRuleV2& r) {
                 r.id = "b";
                 r.position = 20;
                 r.source_zones = {"wan"};
               }),
               onPort(single(8080), [](FirewallRuleV2& r) {
                 r.id = "a";
                 r.position = 10;
               })};
  const std::vector<RuleShadow> got = detectShadowedRulesWith(cfg, nullptr);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rule_id, "b");
  EXPECT_EQ(got[0].severity, "guard_yields");
  EXPECT_EQ(got[1].rule_id, "a");
  EXPECT_TRUE(cfg.zones[0].interfaces.empty());
}

TEST(ForwardDeadShadow, NeedsALocalEndpointAndAForwardCopy) {
  const FirewallRuleV2 transit = enabledRule("r1", [](FirewallRuleV2& r) {
    r.action = "block";
    r.destination = endpoint("host", "10.0.0.1");
  });
  EXPECT_FALSE(forwardDeadShadow(transit));
  const FirewallRuleV2 passToFirewall =
      enabledRule("r1", [](FirewallRuleV2& r) { r.destination = endpoint("this_firewall"); });
  EXPECT_FALSE(forwardDeadShadow(passToFirewall));  // input only
  const FirewallRuleV2 blockToFirewall = enabledRule("r1", [](FirewallRuleV2& r) {
    r.action = "block";
    r.destination = endpoint("this_firewall");
  });
  const auto dead = forwardDeadShadowWith(blockToFirewall, [](std::string_view c) {
    return c == "forward";
  });
  ASSERT_TRUE(dead);
  EXPECT_TRUE(dead->reason.ends_with(
      " This rule has no other copy in the ruleset, so it can never match at all."));
}

}  // namespace
}  // namespace zyt::diagnostics
