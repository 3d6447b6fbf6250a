#include "diagnostics/order_shadows.h"

#include <gtest/gtest.h>

#include <functional>

#include "diagnostics/ingress_bounds.h"
#include "platform/json.h"
#include "support/firewall_builders.h"

namespace zyt::diagnostics {
namespace {

using firewall::Endpoint;
using firewall::FirewallConfigV2;
using firewall::FirewallRuleV2;
using Strings = std::vector<std::string>;

using test::endpoint;

// A quick test::enabledRule at `position`.
FirewallRuleV2 rule(std::string id, int64_t position,
                    const std::function<void(FirewallRuleV2&)>& edit = {}) {
  return test::enabledRule(std::move(id), [&](FirewallRuleV2& r) {
    r.position = position;
    r.quick = true;
    if (edit) edit(r);
  });
}

using test::zone;

struct Fixture {
  FirewallConfigV2 cfg;
  test::FakeResolver res;
  Fixture() {
    cfg.zones =
        std::vector{zone("lan", "trusted", {"eth1"}), zone("wan", "untrusted", {"eth0"}),
                    zone("dmz", "dmz", {"eth2"}), zone("inside", "trusted", {"eth1", "eth2"}),
                    zone("opt", "trusted", {})};
    res.nets["eth1"]["ip"] = {"192.168.1.0/24"};
    res.nets["eth2"]["ip"] = {"192.168.2.0/24"};
    res.nets["eth1"]["ip6"] = {"fd00:1::/64"};
  }
  // Both scans, which must agree.
  std::vector<RuleOrderShadow> scan() const {
    const auto got = detectOrderShadowedRulesWith(cfg, res);
    EXPECT_EQ(json::marshal(got), json::marshal(detectOrderShadowedRulesPairwise(cfg, res)));
    return got;
  }
  std::string summary() const {
    std::string out;
    for (const RuleOrderShadow& s : scan()) {
      out += s.rule_id + " " + s.chain + " " + s.severity + " by " + s.by_rule_id;
      if (!s.path.empty()) out += " (" + s.path + ")";
      out += "; ";
    }
    return out;
  }
  bool broader(const FirewallRuleV2& b, const FirewallRuleV2& n, std::string_view chain) const {
    const objects::ZoneMap zones = objects::zonesMap(cfg.zones);
    return ruleBroaderOrEqual(chainCopyOf(chain, zones, b), chainCopyOf(chain, zones, n));
  }
};

TEST(OrderShadows, AnEarlierQuickAnyRuleMakesALaterRuleUnreachable) {
  Fixture f;
  f.cfg.rules = std::vector{rule("r1", 1, [](auto& r) { r.description = " allow all "; }),
                            rule("r2", 2, [](auto& r) {
                              r.action = "block";
                              r.protocol = "tcp";
                              r.destination = endpoint("host", "10.0.0.1");
                            })};
  const auto got = f.scan();
  ASSERT_EQ(got.size(), 1u);  // r1 is in input only, r2 in input and forward
  EXPECT_EQ(got[0].rule_id, "r2");
  EXPECT_EQ(got[0].chain, "input");
  EXPECT_EQ(got[0].by_rule_id, "r1");
  EXPECT_EQ(got[0].by_desc, " allow all ");
  EXPECT_EQ(got[0].severity, "unreachable");
  EXPECT_EQ(got[0].reason,
            "An earlier rule (\"allow all\") matches everything this rule matches, and rules are "
            "first-match-wins — so this rule can never run. Move it above that rule, or narrow "
            "the earlier one.");
  EXPECT_EQ(json::marshal(got[0]).find("\"path\""), std::string::npos);

  f.cfg.rules[0].quick = false;
  EXPECT_EQ(f.summary(), "");
  f.cfg.rules[0].quick = true;
  f.cfg.rules[0].enabled = false;
  EXPECT_EQ(f.summary(), "");
}

TEST(OrderShadows, UnmodelledMatchersOnlyCountOnTheEarlierRule) {
  const std::vector<std::function<void(FirewallRuleV2&)>> edits = {
      [](auto& r) { r.schedule = "sched_1"; },
      [](auto& r) { r.invert_source = true; },
      [](auto& r) { r.max_states = 10; },
      [](auto& r) { r.state_type = "synproxy"; },
      [](auto& r) { r.tcp_flags = {"syn"}; },
      [](auto& r) { r.exclude_source = endpoint("host", "1.2.3.4"); },
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    Fixture f;
    f.cfg.rules = std::vector{rule("r1", 1, edits[i]), rule("r2", 2)};
    EXPECT_EQ(f.summary(), "") << i;
    f.cfg.rules = std::vector{rule("r1", 1), rule("r2", 2, edits[i])};
    EXPECT_EQ(f.summary(), "r2 input unreachable by r1; ") << i;
  }
}

TEST(OrderShadows, AxisComparisons) {
  Fixture f;
  struct Case {
    std::string what;
    std::function<void(FirewallRuleV2&)> broad, narrow;
    std::string chain;
    bool want;
  };
  auto ifaces = [](Strings l, std::string dir) {
    return [=](FirewallRuleV2& r) {
      r.action = "block";
      r.interfaces = l;
      r.direction = dir;
    };
  };
  const Case cases[] = {
      {"ipv4 over both", [](auto& r) { r.ip_version = "ipv4"; }, {}, "input", false},
      {"both over ipv6", {}, [](auto& r) { r.ip_version = "ipv6"; }, "input", true},
      {"tcp/udp over udp", [](auto& r) { r.protocol = "tcp/udp"; },
       [](auto& r) { r.protocol = "udp"; }, "input", true},
      {"tcp over tcp/udp", [](auto& r) { r.protocol = "tcp"; },
       [](auto& r) { r.protocol = "tcp/udp"; }, "input", false},
      {"same port",
       [](auto& r) {
         r.destination_port = firewall::PortSpec{"single", 443};
       },
       [](auto& r) {
         r.destination_port = firewall::PortSpec{"single", 443};
       },
       "forward", false},
      {"lan+dmz over lan",
       [](auto& r) {
         r.source_zones = {"lan", "dmz"};
       },
       [](auto& r) { r.source_zones = {"lan"}; }, "forward", true},
      {"lan over unscoped", [](auto& r) { r.source_zones = {"lan"}; },
       [](auto& r) { r.destination = endpoint("network", "10.0.0.0/8"); }, "forward", false},
      {"out over in", ifaces({"eth1"}, "out"), ifaces({"eth1"}, ""), "forward", false},
      {"both over in", ifaces({"eth1"}, "both"), ifaces({"eth1"}, ""), "forward", true},
      {"inverted narrow", [](auto& r) { r.source_zones = {"lan"}; },
       [](auto& r) {
         r.source_zones = {"lan"};
         r.invert_interface = true;
       },
       "forward", false},
      {"network over host", [](auto& r) { r.source = endpoint("network", "10.0.0.0/8"); },
       [](auto& r) { r.source = endpoint("host", "10.1.2.3"); }, "forward", false},
      {"inverted narrow source",
       {},
       [](auto& r) {
         r.invert_source = true;
         r.source = endpoint("host", "10.1.2.3");
       },
       "input",
       true},
      // The emitted scopes decide: zones win over the interfaces field.
      {"eth1 over lan(eth1) with interfaces eth2", [](auto& r) { r.interfaces = {"eth1"}; },
       [](auto& r) {
         r.source_zones = {"dmz"};
         r.interfaces = {"eth1"};
       },
       "forward", false},
      {"lan(eth1) over interfaces eth1", [](auto& r) { r.source_zones = {"lan"}; },
       [](auto& r) {
         r.interfaces = {"eth1"};
         r.destination = endpoint("network", "10.0.0.0/8");
       },
       "forward", true},
      {"implicit binding over the same interface by zone",
       [](auto& r) { r.source = endpoint("iface_network", "eth1"); },
       [](auto& r) {
         r.source = endpoint("iface_network", "eth1");
         r.source_zones = {"lan"};
       },
       "forward", true},
      {"a rule naming an empty zone covers nothing", [](auto& r) { r.source_zones = {"opt"}; },
       [](auto& r) { r.source_zones = {"opt"}; }, "forward", false},
      {"a forward hairpin covers nothing",
       [](auto& r) {
         r.source_zones = {"lan"};
         r.destination_zones = {"lan"};
       },
       [](auto& r) {
         r.source_zones = {"lan"};
         r.destination_zones = {"lan"};
       },
       "forward", false},
  };
  for (const Case& c : cases) {
    FirewallRuleV2 b = rule("b", 1, c.broad);
    FirewallRuleV2 n = rule("n", 2, c.narrow);
    if (c.broad && b.action == "block") n.action = "block";
    EXPECT_EQ(f.broader(b, n, c.chain), c.want) << c.what;
  }
}

TEST(OrderShadows, OrderAndStrengthOfTheRecord) {
  Fixture f;
  auto net = [](std::string cidr) {
    return [=](FirewallRuleV2& r) { r.destination = endpoint("network", cidr); };
  };
  // e1 covers l only by ranges (likely), e2 on every field (unreachable).
  f.cfg.rules = std::vector{rule("l", 9, net("10.1.0.0/16")), rule("e1", 1, net("10.0.0.0/8")),
                            rule("e2", 2, net("10.1.0.0/16"))};
  EXPECT_EQ(f.summary(), "e2 forward likely by e1; l forward unreachable by e2; ");
  f.cfg.rules[2].destination = endpoint("network", "10.1.0.0/17");  // covers less: e1 stays
  EXPECT_EQ(f.summary(), "e2 forward likely by e1; l forward likely by e1; ");
  f.cfg.rules[2].destination = endpoint("network", "10.1.0.0/15");  // likely too: the first stays
  EXPECT_EQ(f.summary(), "e2 forward likely by e1; l forward likely by e1; ");
  // Equal positions: the stored order decides which is earlier.
  f.cfg.rules = std::vector{rule("a", 5), rule("b", 5)};
  EXPECT_EQ(f.summary(), "b input unreachable by a; ");
  // One rule, two chains, two records.
  f.cfg.rules = std::vector{rule("any", 1, [](auto& r) { r.action = "block"; }),
                            rule("l", 2, [](auto& r) { r.action = "block"; })};
  EXPECT_EQ(f.summary(), "l input unreachable by any; l forward unreachable by any; ");
}

TEST(OrderShadows, BlankDescriptionsLabelByIdAndKeepTheStoredText) {
  Fixture f;
  f.cfg.rules = std::vector{rule("r1", 1, [](auto& r) { r.description = "   "; }), rule("r2", 2)};
  const auto got = f.scan();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].by_desc, "   ");
  EXPECT_NE(got[0].reason.find("(id r1)"), std::string::npos) << got[0].reason;
}

TEST(LikelyShadows, ReasonTexts) {
  EXPECT_EQ(likelyShadowReason("id e", {{"ip"}, {"ip", "ip6"}, true}),
            "An earlier rule (id e) already takes every IPv4 packet this rule could match, so "
            "only IPv6 traffic can still reach it. Move it above that rule, or narrow the "
            "earlier one.");
  EXPECT_EQ(likelyShadowReason("id e", {{"ip", "ip6"}, {"ip", "ip6"}, false}),
            "An earlier rule (id e) already covers every address range this rule matches, so it "
            "almost certainly never runs. Move it above that rule, or narrow the earlier one.");
  EXPECT_EQ(
      likelyShadowReason("id e", {{"ip"}, {"ip"}, true})
          .find("An earlier rule (id e) already matches every address this rule can see on its "
                "own network, so it almost certainly never runs. Not proven:"),
      0u);
}

// E takes 192.168.0.0/16 (IPv4); L is any source from lan (eth1,
// 192.168.1.0/24) to one host, in forward.
struct IngressFixture : Fixture {
  IngressFixture() {
    cfg.rules = std::vector{rule("e", 1,
                                 [](auto& r) {
                                   r.source = endpoint("network", "192.168.0.0/16");
                                   r.ip_version = "ipv4";
                                 }),
                            rule("l", 2, [](auto& r) {
                              r.source_zones = {"lan"};
                              r.destination = endpoint("host", "10.0.0.1");
                              r.ip_version = "ipv4";
                            })};
  }
  FirewallRuleV2& later() { return cfg.rules[1]; }
};

TEST(LikelyShadows, TheIngressBoundCoversAnUnboundedSource) {
  IngressFixture f;
  const auto got = f.scan();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].severity, "likely");
  EXPECT_EQ(got[0].chain, "forward");
  EXPECT_EQ(got[0].reason.find("An earlier rule (id e) already matches every address this rule "
                               "can see on its own network"),
            0u);

  // No bound from an untrusted zone, a tunnel, or host-only networks.
  std::vector<std::function<void(IngressFixture&)>> noBound = {
      [](auto& f) { f.cfg.zones[0].trust = "untrusted"; },
      [](auto& f) { f.cfg.zones[0].interfaces = Strings{"wg0"}; },
      [](auto& f) {
        f.cfg.zones[0].interfaces = Strings{"eth1", "eth3"};
        f.res.nets["eth3"]["ip"] = {"192.168.3.1/32"};
      },
      [](auto& f) { f.res.nets["eth1"]["ip"] = {}; },
  };
  for (const char* gw : {"192.168.1.254", "", "not-an-ip"}) {
    noBound.push_back([gw](auto& f) {
      objects::StaticRoute sr;
      sr.enabled = true;
      sr.destination = "172.16.0.0/16";
      sr.gateway = gw;
      f.cfg.static_routes = std::vector{sr};
    });
  }
  noBound.push_back([](auto& f) {
    objects::StaticRoute sr;
    sr.enabled = true;
    sr.gateway = "10.9.9.9";
    sr.interface = "eth1";
    f.cfg.static_routes = std::vector{sr};
  });
  for (size_t i = 0; i < noBound.size(); ++i) {
    IngressFixture g;
    noBound[i](g);
    EXPECT_EQ(g.summary(), "") << i;
  }
  // Routes that are off, or whose gateway is elsewhere, change nothing.
  IngressFixture g;
  objects::StaticRoute off;
  off.gateway = "192.168.1.254";
  objects::StaticRoute elsewhere;
  elsewhere.enabled = true;
  elsewhere.gateway = "10.9.9.9";
  g.cfg.static_routes = std::vector{off, elsewhere};
  EXPECT_EQ(g.summary(), "l forward likely by e; ");

  ShadowBoundCtx ctx(f.cfg, objects::zonesMap(f.cfg.zones), {}, f.res);
  EXPECT_NE(ctx.ingressBound(f.later(), "forward", "ip"), nullptr);
  EXPECT_EQ(ctx.ingressBound(f.later(), "output", "ip"), nullptr);
}

TEST(LikelyShadows, FamiliesRenderedAndCovered) {
  IngressFixture f;
  f.later().ip_version = "both";
  f.later().destination = endpoint("any");
  const auto got = f.scan();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].reason.find("every IPv4 packet this rule could match, so only IPv6 traffic"),
            std::string::npos);
  // A destination alias without IPv6 entries renders in IPv4 only.
  objects::Alias a;
  a.name = "dst4";
  a.type = "host";
  a.entries = Strings{"10.0.0.1", "10.0.0.2"};
  f.cfg.aliases = std::vector{a};
  f.later().destination = endpoint("alias", "dst4");
  ASSERT_EQ(f.scan().size(), 1u);
  EXPECT_NE(f.scan()[0].reason.find("own network"), std::string::npos);
}

TEST(LikelyShadows, EmptyZonesAndInversions) {
  {
    IngressFixture f;
    f.later().destination_zones = {"opt"};
    EXPECT_EQ(f.summary(), "");
  }
  {
    IngressFixture f;
    f.cfg.rules[0].source_zones = {"opt"};
    EXPECT_EQ(f.summary(), "");
  }
  {
    IngressFixture f;  // an inverted destination is only inside "any"
    f.later().invert_destination = true;
    f.cfg.rules[0].destination = endpoint("network", "10.0.0.0/8");
    EXPECT_EQ(f.summary(), "");
    f.cfg.rules[0].destination = endpoint("any");
    EXPECT_EQ(f.summary(), "l forward likely by e; ");
  }
  {
    IngressFixture f;  // the source is inverted, the bound still holds
    f.later().source = endpoint("host", "10.9.9.9");
    f.later().invert_source = true;
    EXPECT_EQ(f.summary(), "l forward likely by e; ");
  }
}

TEST(PathShadows, AZoneScopedRuleCoversAnUnscopedOneOnItsPath) {
  Fixture f;
  auto scoped = [](Strings src, Strings dst) {
    return [=](FirewallRuleV2& r) {
      r.source_zones = src;
      r.destination_zones = dst;
    };
  };
  auto block = [](FirewallRuleV2& r) { r.action = "block"; };
  f.cfg.rules = std::vector{rule("e", 1, scoped({"lan"}, {})), rule("l", 2, block)};
  EXPECT_EQ(f.summary(), "l forward path by e (arriving on eth1); ");
  const auto got = f.scan();
  EXPECT_EQ(got[0].reason,
            "An earlier rule (id e) matches everything this rule matches for traffic arriving on "
            "eth1, and rules are first-match-wins, so on that path this rule never runs. It can "
            "still match traffic on other interfaces, which is why it is not marked unreachable. "
            "Move it above that rule, or scope one of them to a zone.");

  f.cfg.rules[0] = rule("e", 1, scoped({"lan"}, {"wan"}));
  EXPECT_EQ(f.summary(), "l forward path by e (arriving on eth1 and leaving via eth0); ");
  f.cfg.rules[0] = rule("e", 1, scoped({"inside"}, {}));
  EXPECT_EQ(f.summary(), "l forward path by e (arriving on eth1/eth2); ");
  f.cfg.rules[0] = rule("e", 1, scoped({"lan"}, {"lan"}));  // hairpin
  EXPECT_EQ(f.summary(), "");
  f.cfg.rules[0] = rule("e", 1, [](auto& r) { r.interfaces = {"eth1", "eth2"}; });
  EXPECT_EQ(f.summary(), "");
  f.cfg.rules[0] = rule("e", 1, scoped({"lan"}, {}));
  f.cfg.rules[1].interfaces = {"eth2"};
  EXPECT_EQ(f.summary(), "");
}

TEST(PathShadows, NoPathWhereTheEarlierLineCannotMatchOrTheLaterCopyIsDead) {
  Fixture f;
  auto block = [](FirewallRuleV2& r) { r.action = "block"; };
  // A block scoped by destination zone only: its input copy loses the list.
  f.cfg.rules = std::vector{rule("e", 1,
                                 [](auto& r) {
                                   r.action = "block";
                                   r.destination_zones = {"wan"};
                                 }),
                            rule("l", 2, block)};
  EXPECT_EQ(f.summary(), "l forward path by e (leaving via eth0); ");
  // Both lists kept in input: an egress match there matches nothing.
  f.cfg.rules[0].source_zones = {"lan"};
  EXPECT_EQ(f.summary(), "l forward path by e (arriving on eth1 and leaving via eth0); ");
  // The later rule's forward copy is dead: it is addressed to the firewall.
  f.cfg.rules = std::vector{rule("e", 1, [](auto& r) { r.source_zones = {"lan"}; }),
                            rule("l", 2, [](auto& r) {
                              r.action = "block";
                              r.destination = endpoint("this_firewall");
                            })};
  EXPECT_EQ(f.summary(), "");
}

}  // namespace
}  // namespace zyt::diagnostics
