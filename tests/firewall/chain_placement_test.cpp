#include "firewall/compiler/chain_placement.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "support/nft_check.h"
#include "support/firewall_builders.h"
#include "support/netns.h"

namespace zyt::firewall {
namespace {

using Strings = std::vector<std::string>;
using Edit = std::function<void(FirewallRuleV2&)>;

using test::tcpRule;

using test::single;

objects::Zone zoneOf(const std::string& name, const Strings& ifaces) {
  objects::Zone z;
  z.name = name;
  z.interfaces = ifaces;
  return z;
}

// Lines as written, without the date prefix.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::string s(line.size() > 20 ? line.substr(20) : line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines.push_back(s);
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  Strings lines;
};

TEST(ChainPlacement, ChainsForRule) {
  struct Case {
    const char* name;
    Edit edit;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"pass in, nothing specific", {}, {"input"}},
      {"pass in, destination port",
       [](auto& r) { r.destination_port = single(22); },
       {"input", "forward"}},
      {"pass in, source port", [](auto& r) { r.source_port = single(1024); }, {"input", "forward"}},
      {"pass in, port of kind any",
       [](auto& r) { r.destination_port = PortSpec{.kind = "any"}; },
       {"input"}},
      {"pass in, service", [](auto& r) { r.service = "http"; }, {"input", "forward"}},
      {"pass in, service group", [](auto& r) { r.service_group = "web"; }, {"input", "forward"}},
      {"pass in, network source",
       [](auto& r) { r.source = {.kind = "network", .value = "10.0.0.0/8"}; },
       {"forward"}},
      {"pass in, alias destination",
       [](auto& r) { r.destination = {.kind = "alias", .name = "x"}; },
       {"forward"}},
      {"pass in, interface-network source",
       [](auto& r) { r.source = {.kind = "iface_network", .iface = "eth1"}; },
       {"forward"}},
      {"pass in, source zones", [](auto& r) { r.source_zones = {"lan"}; }, {"forward"}},
      {"pass in, destination zones", [](auto& r) { r.destination_zones = {"dmz"}; }, {"forward"}},
      {"pass in, two interfaces",
       [](auto& r) {
         r.interfaces = {"eth0", "eth1"};
       },
       {"forward"}},
      {"pass in, one interface", [](auto& r) { r.interfaces = {"eth0"}; }, {"input"}},
      {"pass both", [](auto& r) { r.direction = "both"; }, {"input", "output"}},
      {"pass both, port",
       [](auto& r) {
         r.direction = "both";
         r.destination_port = single(443);
       },
       {"input", "forward", "output"}},
      {"pass out", [](auto& r) { r.direction = "out"; }, {"output"}},
      {"pass out to this firewall",
       [](auto& r) {
         r.direction = "out";
         r.destination.kind = "this_firewall";
       },
       {"input", "output"}},
      {"pass in from this firewall",
       [](auto& r) { r.source.kind = "this_firewall"; },
       {"input", "output"}},
      {"pass out from interface address",
       [](auto& r) {
         r.direction = "out";
         r.source = {.kind = "iface_address", .iface = "eth0"};
       },
       {"output"}},
      {"pass in, both local",
       [](auto& r) {
         r.source.kind = "loopback";
         r.destination.kind = "this_firewall";
         r.destination_port = single(22);
       },
       {"input"}},
      {"pass out, both local",
       [](auto& r) {
         r.direction = "out";
         r.source.kind = "this_firewall";
         r.destination.kind = "loopback";
       },
       {"output"}},
      {"pass in, local destination, network source",
       [](auto& r) {
         r.source = {.kind = "network", .value = "10.0.0.0/8"};
         r.destination.kind = "this_firewall";
       },
       {"input"}},
      {"web_server_protect acts like pass",
       [](auto& r) { r.action = "web_server_protect"; },
       {"input"}},
      {"block in", [](auto& r) { r.action = "block"; }, {"input", "forward"}},
      {"reject out",
       [](auto& r) {
         r.action = "reject";
         r.direction = "out";
       },
       {"forward", "output"}},
      {"block both",
       [](auto& r) {
         r.action = "block";
         r.direction = "both";
       },
       {"input", "forward", "output"}},
      {"block out from a MAC",
       [](auto& r) {
         r.action = "block";
         r.direction = "out";
         r.source = {.kind = "mac", .value = "aa:bb:cc:dd:ee:ff"};
       },
       {"forward"}},
      {"pass out to a MAC",
       [](auto& r) {
         r.direction = "out";
         r.destination = {.kind = "mac", .value = "aa:bb:cc:dd:ee:ff"};
       },
       {}},
      {"empty direction is in", [](auto& r) { r.direction = ""; }, {"input"}},
      {"empty direction, block",
       [](auto& r) {
         r.direction = "";
         r.action = "block";
       },
       {"input", "forward"}},
      {"unknown direction, pass", [](auto& r) { r.direction = "sideways"; }, {}},
      {"unknown direction, port",
       [](auto& r) {
         r.direction = "sideways";
         r.destination_port = single(22);
       },
       {"forward"}},
      {"unknown direction, local source",
       [](auto& r) {
         r.direction = "sideways";
         r.source.kind = "this_firewall";
       },
       {"output"}},
  };
  for (const auto& c : cases) EXPECT_EQ(chainsForRule(tcpRule(c.edit)), c.want) << c.name;
}

TEST(ChainPlacement, RulesForChainKeepsEnabledRulesInListOrder) {
  const std::vector<FirewallRuleV2> rules = {
      tcpRule([](auto& r) { r.id = "a"; }),
      tcpRule([](auto& r) {
        r.id = "off";
        r.enabled = false;
      }),
      tcpRule([](auto& r) {
        r.id = "b";
        r.action = "block";
      }),
      tcpRule([](auto& r) {
        r.id = "c";
        r.source_zones = {"lan"};
      }),
  };
  auto ids = [&](std::string_view chain) {
    Strings out;
    for (const FirewallRuleV2* r : rulesForChain(rules, chain)) out.push_back(r->id);
    return out;
  };
  EXPECT_EQ(ids("input"), (Strings{"a", "b"}));
  EXPECT_EQ(ids("forward"), (Strings{"b", "c"}));
  EXPECT_EQ(ids("output"), Strings{});
  EXPECT_EQ(ids("prerouting"), Strings{});
}

TEST(ChainPlacement, Predicates) {
  EXPECT_FALSE(portSpecIsSpecific(std::nullopt));
  EXPECT_FALSE(portSpecIsSpecific(PortSpec{}));
  EXPECT_FALSE(portSpecIsSpecific(PortSpec{.kind = "any"}));
  EXPECT_TRUE(portSpecIsSpecific(PortSpec{.kind = "alias", .name = "web"}));
  EXPECT_TRUE(portSpecIsSpecific(PortSpec{.kind = "bogus"}));
  for (const char* k : {"this_firewall", "iface_address", "loopback"}) {
    EXPECT_TRUE(isLocalEndpoint({.kind = k})) << k;
  }
  for (const char* k : {"", "any", "host", "network", "alias", "iface_network", "mac"}) {
    EXPECT_FALSE(isLocalEndpoint({.kind = k})) << k;
  }
  EXPECT_TRUE(ruleIsDeny(tcpRule([](auto& r) { r.action = "reject"; })));
  EXPECT_FALSE(ruleIsDeny(tcpRule([](auto& r) { r.action = "Block"; })));
  EXPECT_TRUE(ruleMatchesOnMAC(tcpRule([](auto& r) { r.destination.kind = "mac"; })));
}

TEST(ChainPlacement, RuleIfaceScope) {
  const objects::ZoneMap zones = {{"lan", zoneOf("lan", {"eth1", "eth2"})},
                                  {"lan2", zoneOf("lan2", {"eth2", "eth5"})},
                                  {"guest", zoneOf("guest", {"eth6"})},
                                  {"empty", zoneOf("empty", {})}};
  struct Case {
    const char* name;
    const char* chain;
    Edit edit;
    Strings ingress;
    Strings egress;
  };
  const std::vector<Case> cases = {
      // A zone and the interfaces field on one side: the interfaces of both.
      {"zone and interfaces meet",
       "input",
       [](auto& r) {
         r.source_zones = {"lan"};
         r.interfaces = {"eth3", "eth2"};
       },
       {"eth2"},
       {}},
      {"zone and interfaces that share none",
       "input",
       [](auto& r) {
         r.source_zones = {"lan"};
         r.interfaces = {"eth3"};
       },
       {},
       {}},
      {"zones merged once each, unknown skipped",
       "forward",
       [](auto& r) {
         r.source_zones = {"lan", "nosuch", "lan2"};
         r.destination_zones = {"guest"};
       },
       {"eth1", "eth2", "eth5"},
       {"eth6"}},
      {"interfaces, out, forward",
       "forward",
       [](auto& r) {
         r.direction = "out";
         r.interfaces = {"eth0"};
       },
       {},
       {"eth0"}},
      {"interfaces, in, forward",
       "forward",
       [](auto& r) { r.interfaces = {"eth0"}; },
       {"eth0"},
       {}},
      {"interfaces, both, forward",
       "forward",
       [](auto& r) {
         r.direction = "both";
         r.interfaces = {"eth0"};
       },
       {"eth0"},
       {}},
      {"interfaces, in, output", "output", [](auto& r) { r.interfaces = {"eth0"}; }, {}, {"eth0"}},
      {"interfaces, output, destination zone meets them",
       "output",
       [](auto& r) {
         r.interfaces = {"eth0", "eth6"};
         r.destination_zones = {"guest"};
       },
       {},
       {"eth6"}},
      {"interfaces, out, input",
       "input",
       [](auto& r) {
         r.direction = "out";
         r.interfaces = {"eth0"};
       },
       {"eth0"},
       {}},
      {"interface-network destination, forward",
       "forward",
       [](auto& r) { r.destination = {.kind = "iface_network", .iface = "eth4"}; },
       {},
       {"eth4"}},
      {"interface-network destination, output",
       "output",
       [](auto& r) { r.destination = {.kind = "iface_network", .iface = "eth4"}; },
       {},
       {"eth4"}},
      {"interface-network destination, input",
       "input",
       [](auto& r) { r.destination = {.kind = "iface_network", .iface = "eth4"}; },
       {},
       {}},
      {"interface-network source",
       "input",
       [](auto& r) { r.source = {.kind = "iface_network", .iface = "eth4"}; },
       {"eth4"},
       {}},
      {"interface-network source beside an empty zone",
       "input",
       [](auto& r) {
         r.source = {.kind = "iface_network", .iface = "eth4"};
         r.source_zones = {"empty"};
       },
       {},
       {}},
      {"interfaces win over interface network",
       "forward",
       [](auto& r) {
         r.source = {.kind = "iface_network", .iface = "eth4"};
         r.interfaces = {"eth7"};
       },
       {"eth7"},
       {}},
      {"interface-address source is no scope",
       "input",
       [](auto& r) { r.source = {.kind = "iface_address", .iface = "eth4"}; },
       {},
       {}},
  };
  for (const auto& c : cases) {
    const IfaceScope s = ruleIfaceScope(c.chain, zones, tcpRule(c.edit));
    EXPECT_EQ(s.ingress, c.ingress) << c.name;
    EXPECT_EQ(s.egress, c.egress) << c.name;
    // No shared interface is no scope at all: the rule has no line there.
    EXPECT_EQ(s.conflict.empty(), c.name != std::string("zone and interfaces that share none"))
        << c.name;
  }

  // The side the interfaces field speaks for is the one invert_interface
  // inverts; inverting a zone narrowed by it has no one reading.
  const IfaceScope out = ruleIfaceScope("output", zones, tcpRule([](auto& r) {
                                          r.interfaces = {"eth0"};
                                          r.invert_interface = true;
                                        }));
  EXPECT_TRUE(out.egressFromInterfaces);
  EXPECT_FALSE(ruleIfaceScope("forward", zones, tcpRule([](auto& r) {
                                r.interfaces = {"eth0"};
                              })).egressFromInterfaces);
  EXPECT_FALSE(ruleIfaceScope("input", zones, tcpRule([](auto& r) {
                                r.source_zones = {"lan"};
                                r.interfaces = {"eth2"};
                                r.invert_interface = true;
                              })).conflict.empty());
}

TEST(ChainPlacement, ChainEmittedIfaceScope) {
  // Placed in input and forward.
  const FirewallRuleV2 twoChains = tcpRule([](auto& r) { r.destination_port = single(22); });
  // Placed in input only.
  const FirewallRuleV2 oneChain = tcpRule();
  // Placed in input and output.
  const FirewallRuleV2 inAndOut = tcpRule([](auto& r) { r.direction = "both"; });
  const FirewallRuleV2 outOnly = tcpRule([](auto& r) { r.direction = "out"; });
  struct Case {
    const char* name;
    const char* chain;
    const FirewallRuleV2& r;
    Strings in, out;
    bool pairs;
    Strings wantIn, wantOut;
  };
  const std::vector<Case> cases = {
      {"input, two chains", "input", twoChains, {"eth1"}, {"eth0"}, true, {"eth1"}, {"eth0"}},
      {"input, one chain", "input", oneChain, {"eth1"}, {"eth0"}, false, {"eth1"}, {}},
      {"input, same single interface", "input", twoChains, {"eth0"}, {"eth0"}, false, {"eth0"}, {}},
      {"input, same interface among more",
       "input",
       twoChains,
       {"eth0", "eth1"},
       {"eth0"},
       true,
       {"eth0", "eth1"},
       {"eth0"}},
      {"input, no egress", "input", twoChains, {"eth1"}, {}, false, {"eth1"}, {}},
      {"output, pairs", "output", inAndOut, {"eth1"}, {"eth0"}, true, {"eth1"}, {"eth0"}},
      {"output, no pair drops ingress", "output", inAndOut, {"eth1"}, {}, false, {}, {}},
      {"output, one chain drops ingress",
       "output",
       outOnly,
       {"eth1"},
       {"eth0"},
       false,
       {},
       {"eth0"}},
      {"forward passes through",
       "forward",
       twoChains,
       {"eth0"},
       {"eth0"},
       false,
       {"eth0"},
       {"eth0"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ifaceScopePairs(c.chain, c.in, c.out, c.r), c.pairs) << c.name;
    const IfaceScope s = chainEmittedIfaceScope(c.chain, c.in, c.out, c.r);
    EXPECT_EQ(s.ingress, c.wantIn) << c.name;
    EXPECT_EQ(s.egress, c.wantOut) << c.name;
  }
}

TEST(ChainPlacement, UntrustedQualifiers) {
  const objects::RoleMap roles = {
      {"eth2", "dmz"}, {"eth1", "lan"}, {"eth0", "wan"}, {"ppp0", "wan"}, {"wg0", "vpn"}};
  EXPECT_EQ(declaredUntrustedIfaces(roles), (Strings{"eth0", "eth2", "ppp0"}));
  EXPECT_EQ(untrustedIifQualifier(roles), "iifname != { \"eth0\", \"eth2\", \"ppp0\" } ");
  EXPECT_EQ(untrustedOifQualifier(roles), "oifname != { \"eth0\", \"eth2\", \"ppp0\" } ");

  const objects::RoleMap trusted = {{"eth1", "lan"}, {"eth3", "WAN"}, {"wg0", "vpn"}};
  EXPECT_EQ(declaredUntrustedIfaces(trusted), Strings{});
  EXPECT_EQ(untrustedIifQualifier(trusted), "");
  EXPECT_EQ(untrustedOifQualifier({}), "");
}

TEST(ChainPlacement, QualifierLeavesOutNamesNftCannotTake) {
  const objects::RoleMap roles = {{"eth0", "wan"}, {"x\", lo } accept #", "wan"}, {"eth9", "dmz"}};
  LogCapture log;
  EXPECT_EQ(untrustedIifQualifier(roles), "iifname != { \"eth0\", \"eth9\" } ");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find(R"("x\", lo } accept #")"), std::string::npos) << log.lines[0];

  LogCapture only;
  EXPECT_EQ(untrustedOifQualifier({{"bad name", "dmz"}}), "");
  EXPECT_EQ(only.lines.size(), 1u);
}

TEST(ChainPlacement, ZoneEmptyLogLines) {
  LogCapture log;
  logZoneEmptyRefusal("forward", "source", "gu\"est", tcpRule([](auto& r) {
                        r.id = "r7";
                        r.description = "no guests";
                        r.action = "reject";
                      }));
  logZoneEmptyRefusal("input", "destination", "lan", tcpRule([](auto& r) { r.description = "x"; }));
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0],
            "SECURITY firewall: rule r7 (no guests) in chain forward is scoped to source zone "
            "\"gu\\\"est\", which has NO member interfaces -- rule NOT rendered. No traffic can "
            "belong to an empty zone, so the block this rule describes is NOT in force anywhere; "
            "rendering it without the zone would block EVERY interface instead. Add the interface "
            "to zone \"gu\\\"est\".");
  EXPECT_EQ(log.lines[1],
            "firewall: rule r1 (x) in chain input is scoped to destination zone \"lan\", which has "
            "no member interfaces -- rule NOT rendered (rendering it would match every interface, "
            "not zone \"lan\")");
}

// ---- judged by nft -----------------------------------------------------------

// Why nft refuses the lines in an input and an output chain, or "".
std::string nftRefusal(const Strings& input, const Strings& output) {
  return test::nftCheckRefusal(test::nftTable("t", {}, {{"input", input}, {"output", output}}));
}

TEST(ChainPlacementNft, QualifiedPrivateRangeAcceptsLoad) {
  std::string why;
  ASSERT_TRUE(test::enterPrivateNetns(&why)) << why;
  const objects::RoleMap roles = {{"eth0", "wan"}, {"br-dmz.10", "dmz"}, {"x@y", "wan"},
                                  {"ppp+", "dmz"}, {"a:b", "wan"},       {"lan0", "lan"}};
  const std::string iif = untrustedIifQualifier(roles);
  const std::string oif = untrustedOifQualifier(roles);
  ASSERT_EQ(iif.substr(0, 13), "iifname != { ");
  ASSERT_EQ(iif.back(), ' ');
  EXPECT_EQ(
      nftRefusal({iif + "ip saddr { 10.0.0.0/8, 192.168.0.0/16 } fib daddr type local tcp dport "
                        "{ 22, 80, 443 } counter accept comment \"zyt-admin-always-net\"",
                  iif + "ip saddr { 10.0.0.0/8 } tcp dport { 22, 53, 80, 443 } counter accept"},
                 {oif + "ip daddr { 10.0.0.0/8 } fib saddr type local tcp sport { 22, 80, 443 } "
                        "ct state established counter accept comment \"zyt-admin-reply-net\""}),
      "");
}

}  // namespace
}  // namespace zyt::firewall
