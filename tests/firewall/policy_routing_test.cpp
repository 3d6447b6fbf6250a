// Policy routing judged by the kernel with real packets. The test's own
// namespace is the firewall with two uplinks; one server address sits behind
// both, so the uplink a connection took shows in which server saw it:
//   lan 10.0.0.2 -- 10.0.0.1 firewall 198.51.100.1 -- 198.51.100.2 wan0 (main default route)
//                            firewall 192.0.2.1    -- 192.0.2.2    wan1 (gateway "wan1")
// wan0 and wan1 both hold 203.0.113.10, the server's address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "firewall/compiler/iface_resolver.h"
#include "model/config_store.h"
#include "objects/gateways.h"
#include "objects/zones.h"
#include "firewall/compiler/gateway_facts.h"
#include "firewall/compiler/inspection_redirects.h"
#include "firewall/compiler/policy_routing.h"
#include "firewall/compiler/render_ruleset.h"
#include "firewall/compiler/rule_marks.h"
#include "firewall/ruleset_loader.h"
#include "firewall/confirmation_watch.h"
#include "firewall/confirmed_apply.h"
#include "firewall/quiet_reapply.h"
#include "firewall/rollback_unit.h"
#include "firewall/route_appliers.h"
#include "model/applied_policy.h"
#include "objects/route_rollback.h"
#include "objects/static_routes.h"
#include "platform/files.h"
#include "platform/json_codec.h"
#include "support/stand_ins.h"
#include "objects/routing_fixture.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/firewall_builders.h"
#include "support/netns.h"
#include "support/temp_root.h"
#include "support/traffic.h"
#include "support/wait.h"

namespace zyt::firewall {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLanIf = "zprl0";
constexpr const char* kWan0If = "zprw0";
constexpr const char* kWan1If = "zprw1";
constexpr const char* kLanHost = "10.0.0.2";
constexpr const char* kServer = "203.0.113.10";
constexpr int kPort = 8080;

objects::GatewayDef wan1Gateway() {
  objects::GatewayDef gw;
  gw.id = "gw_wan1";
  gw.name = "wan1";
  gw.interface = kWan1If;
  gw.next_hop_ip = "192.0.2.2";
  gw.fwmark = 0x1000;
  gw.table_id = 1000;
  return gw;
}

class PolicyRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    for (test::ClientNetns* ns : {&lan_, &wan0_, &wan1_}) {
      if (!ns->add(&why)) GTEST_SKIP() << "no named namespace: " << why;
    }
    ASSERT_TRUE(lan_.link(kLanIf, "10.0.0.1/24", "eth0", "10.0.0.2/24", &why)) << why;
    ASSERT_TRUE(lan_.routeVia("10.0.0.1", &why)) << why;
    ASSERT_TRUE(wan0_.link(kWan0If, "198.51.100.1/24", "eth0", "198.51.100.2/24", &why)) << why;
    ASSERT_TRUE(wan0_.routeVia("198.51.100.1", &why)) << why;
    ASSERT_TRUE(wan1_.link(kWan1If, "192.0.2.1/24", "eth0", "192.0.2.2/24", &why)) << why;
    ASSERT_TRUE(wan1_.routeVia("192.0.2.1", &why)) << why;
    for (test::ClientNetns* ns : {&wan0_, &wan1_}) {
      ip({"-n", ns->name(), "addr", "add", std::string(kServer) + "/32", "dev", "eth0"});
    }
    ip({"route", "add", "default", "via", "198.51.100.2", "dev", kWan0If});
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
    // Replies of a rerouted connection come back on the other uplink.
    for (const char* conf : {"all", "default", kLanIf, kWan0If, kWan1If}) {
      std::ofstream(std::string("/proc/sys/net/ipv4/conf/") + conf + "/rp_filter") << "0\n";
    }
    ASSERT_TRUE(atWan0_.openIn(wan0_.path(), "0.0.0.0", {kPort}, &why)) << why;
    ASSERT_TRUE(atWan1_.openIn(wan1_.path(), "0.0.0.0", {kPort}, &why)) << why;
    const Error err = objects::applyGatewayRoutes({wan1Gateway()});
    ASSERT_FALSE(err) << err.message();
    (void)test::waitUntil([&] { return connectFromLan() == "open"; });
    ASSERT_EQ(uplinksSeen(), "wan0 " + std::string(kLanHost)) << "no route before any rule";
  }

  static void ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    const RunResult r = test::runTool(args);
    ASSERT_FALSE(r.error) << test::describe(r);
  }

  std::string connectFromLan() const { return test::connectOne(lan_.path(), kServer, kPort); }

  // The packets the forward chain's lines counted, by the rule id of their
  // comment.
  static std::map<std::string, uint64_t> forwardCounts() {
    const RunResult listed = test::runTool({"nft", "list", "chain", "inet", "zyt_user", "forward"});
    std::map<std::string, uint64_t> out;
    for (const std::string& line : text::split(listed.out, "\n")) {
      const size_t c = line.find("counter packets ");
      const size_t id = line.find("comment \"");
      if (c == std::string::npos || id == std::string::npos) continue;
      const std::string name = line.substr(id + 9, line.find_first_of(" \"", id + 9) - id - 9);
      out[name] += std::stoull(line.substr(c + 16));
    }
    return out;
  }

  // "wan1 10.0.0.2": the uplink whose server saw the one connection, and
  // the source it saw; "" when none did.
  std::string uplinksSeen() {
    std::string out;
    for (const auto& [name, server] : {std::pair{"wan0", &atWan0_}, std::pair{"wan1", &atWan1_}}) {
      for (const std::string& peer : server->take(out.empty() ? 1 : 0)) {
        out += (out.empty() ? "" : ", ") + std::string(name) + " " +
               peer.substr(0, peer.find('>'));
      }
    }
    return out;
  }

  void load(const FirewallConfigV2& cfg) {
    const std::string script = renderFirewallNftV2(LiveIfaceResolver{}, cfg);
    const RunResult r = test::runTool({"nft", "-f", "-"}, atomicLoadText(script));
    ASSERT_FALSE(r.error) << test::describe(r) << "\n" << script;
    script_ = script;
  }

  FirewallConfigV2 config(std::vector<FirewallRuleV2> rules) const {
    FirewallConfigV2 cfg = defaultFirewallConfig();
    cfg.gateways = {wan1Gateway()};
    objects::Zone wan;
    wan.id = "zone_wan_links";
    wan.name = "uplinks";
    wan.interfaces = {kWan0If, kWan1If};
    objects::Zone first = wan;
    first.id = "zone_first";
    first.name = "first_uplink";
    first.interfaces = {kWan0If};
    cfg.zones = {wan, first};
    cfg.rules = std::move(rules);
    return cfg;
  }

  test::ClientNetns lan_{"zyt-prl-" + std::to_string(::getpid())};
  test::ClientNetns wan0_{"zyt-prw0-" + std::to_string(::getpid())};
  test::ClientNetns wan1_{"zyt-prw1-" + std::to_string(::getpid())};
  test::TempRoot root_;
  test::TcpListeners atWan0_;
  test::TcpListeners atWan1_;
  std::string script_;
};

TEST_F(PolicyRoutingTest, ALanConnectionLeavesByTheRulesGateway) {
  const FirewallRuleV2 viaWan1 = test::quickV4Rule("via_wan1", [](FirewallRuleV2& r) {
    r.source.kind = "network";
    r.source.value = "10.0.0.0/24";
    r.gateway = "wan1";
  });
  const struct {
    const char* name;
    std::vector<FirewallRuleV2> rules;
    std::string want;
  } cases[] = {
      {"the gateway rule", {viaWan1}, "wan1 10.0.0.2"},
      {"a non-quick gateway rule",
       {test::quickV4Rule("nq", [&](FirewallRuleV2& r) {
         r = viaWan1;
         r.id = "nq";
         r.quick = false;
       })},
       "wan1 10.0.0.2"},
      // The main table would send it by zprw0, which the zone holds; the
      // gateway's zprw1 is in the zone too, so the rule still admits it.
      {"a destination zone holding both uplinks",
       {test::quickV4Rule("zone", [&](FirewallRuleV2& r) {
         r = viaWan1;
         r.id = "zone";
         r.destination_zones = {"uplinks"};
       })},
       "wan1 10.0.0.2"},
      // A connection of a state the rule does not name still follows the
      // rule's first packet: the routing copy has no state match.
      {"a state match", {test::quickV4Rule("new", [&](FirewallRuleV2& r) {
         r = viaWan1;
         r.id = "new";
         r.state_match = {"new"};
       })},
       "wan1 10.0.0.2"},
      // An earlier quick rule decides first: no gateway for its traffic.
      {"an earlier quick rule",
       {test::quickV4Rule("first", [](FirewallRuleV2& r) {
          r.source.kind = "host";
          r.source.value = kLanHost;
        }),
        viaWan1},
       "wan0 10.0.0.2"},
      // Through zprw1 the rule would no longer match: the gateway is refused.
      {"a destination zone without the gateway's interface",
       {test::quickV4Rule("narrow", [&](FirewallRuleV2& r) {
         r = viaWan1;
         r.id = "narrow";
         r.destination_zones = {"first_uplink"};
       })},
       "wan0 10.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(load(config(c.rules)));
    EXPECT_EQ(connectFromLan(), "open");
    EXPECT_EQ(uplinksSeen(), c.want) << script_;
  }
}

// A rule's exclusion, tag and zone narrow that rule alone, in the filter and
// in the route chain alike.
TEST_F(PolicyRoutingTest, ARulesExclusionTagAndZoneNarrowThatRuleAlone) {
  const FirewallRuleV2 viaWan1 = test::quickV4Rule("via_wan1", [](FirewallRuleV2& r) {
    r.source.kind = "network";
    r.source.value = "10.0.0.0/24";
    r.gateway = "wan1";
  });
  // "Block port 7000, except from the LAN host."
  const FirewallRuleV2 no7000 = test::quickV4Rule("no7000", [](FirewallRuleV2& r) {
    r.action = "block";
    r.protocol = "tcp";
    r.destination_port = test::single(7000);
    r.exclude_source = test::endpoint("host", kLanHost);
  });
  const FirewallRuleV2 no8080 = test::quickV4Rule("no8080", [](FirewallRuleV2& r) {
    r.action = "block";
    r.protocol = "tcp";
    r.destination_port = test::single(kPort);
  });
  const FirewallRuleV2 tagged = test::quickV4Rule("tagged", [&](FirewallRuleV2& r) {
    r = viaWan1;
    r.id = "tagged";
    r.quick = false;
    r.set_tag = "vip";
  });
  const FirewallRuleV2 blockTag = test::quickV4Rule("block_tag", [](FirewallRuleV2& r) {
    r.action = "block";
    r.match_tag = "vip";
  });
  // Arriving on an interface of zone "lan_and_wan0" and on the interfaces
  // field's: the LAN host's traffic arrives on zprl0.
  auto zoneBlock = [](const char* iface) {
    return test::quickV4Rule(std::string("zone_") + iface, [&](FirewallRuleV2& r) {
      r.action = "block";
      r.source_zones = {"lan_and_wan0"};
      r.interfaces = {iface};
    });
  };
  const struct {
    const char* name;
    std::vector<FirewallRuleV2> rules;
    std::string connect;
    std::string want;
  } cases[] = {
      {"a later gateway still routes the excluded host", {no7000, viaWan1}, "open",
       "wan1 10.0.0.2"},
      {"a later block still blocks the excluded host", {no7000, no8080}, "timeout", ""},
      {"the tag beside a gateway mark still blocks", {tagged, blockTag}, "timeout", ""},
      {"zone and interfaces sharing wan0 only", {zoneBlock(kWan0If)}, "open", "wan0 10.0.0.2"},
      {"zone and interfaces sharing the LAN interface", {zoneBlock(kLanIf)}, "timeout", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirewallConfigV2 cfg = config(c.rules);
    objects::Zone lanAndWan0 = test::zone("lan_and_wan0", {kLanIf, kWan0If});
    lanAndWan0.id = "zone_law";
    cfg.zones.push_back(lanAndWan0);
    ASSERT_NO_FATAL_FAILURE(load(cfg));
    EXPECT_EQ(connectFromLan(), c.connect) << script_;
    EXPECT_EQ(uplinksSeen(), c.want) << script_;
  }
}

// A gateway rule with a connection rate: a copy of the limit before the
// routing decision would count by a bucket of its own (traffic for the
// firewall itself included), so the gateway is refused and reported, and
// every connection, whichever rule the filter counts it under, leaves by
// the main table.
TEST_F(PolicyRoutingTest, ARateLimitedGatewayRuleRoutesNothingAndSaysSo) {
  const FirewallRuleV2 limited = test::quickV4Rule("limited", [](FirewallRuleV2& r) {
    r.protocol = "tcp";
    r.source.kind = "network";
    r.source.value = "10.0.0.0/24";
    r.max_src_conn_rate = 1;
    r.gateway = "wan1";
  });
  const FirewallRuleV2 rest = test::quickV4Rule("rest", [](FirewallRuleV2& r) {
    r.source.kind = "network";
    r.source.value = "10.0.0.0/24";
  });
  const FirewallConfigV2 cfg = config({limited, rest});
  ASSERT_NO_FATAL_FAILURE(load(cfg));
  // The refusal the rule statistics list.
  const objects::ZoneMap zones = objects::zonesMap(cfg.zones);
  const RuleGateway g = GatewayFacts(cfg, zones).of(cfg.rules[0]);
  EXPECT_EQ(g.gateway, nullptr);
  EXPECT_EQ(g.refusal.field, "gateway");
  EXPECT_NE(g.refusal.reason.find("connection or rate limit"), std::string::npos)
      << g.refusal.reason;
  constexpr size_t kBurst = 12;
  for (size_t i = 0; i < kBurst; ++i) ASSERT_EQ(connectFromLan(), "open") << script_;
  size_t wan0 = 0, wan1 = 0;
  ASSERT_TRUE(test::waitUntil([&] {
    wan0 += atWan0_.take(0).size();
    wan1 += atWan1_.take(0).size();
    return wan0 + wan1 == kBurst;
  })) << wan0 << " + " << wan1;
  // The filter line counts each connection's first packet once.
  const RunResult listed = test::runTool({"nft", "list", "chain", "inet", "zyt_user", "forward"});
  ASSERT_FALSE(listed.error) << test::describe(listed);
  auto counted = [&](const std::string& id) {
    const size_t at = listed.out.find("comment \"" + id + "\"");
    const size_t c = listed.out.rfind("counter packets ", at);
    return at == std::string::npos || c == std::string::npos
               ? size_t{0}
               : static_cast<size_t>(std::stoul(listed.out.substr(c + 16)));
  };
  EXPECT_EQ(wan1, 0u) << script_;
  EXPECT_GT(counted("limited"), 0u) << listed.out;
  EXPECT_GT(counted("rest"), 0u) << "the rate holds in the filter\n" << listed.out;
  EXPECT_EQ(counted("limited") + counted("rest"), kBurst) << listed.out;
}

// A web-filter rule's redirect to the proxy takes the traffic its rule
// selects (source inverted as written, zones), and none that a block before
// it drops.
TEST_F(PolicyRoutingTest, AnInspectionRedirectTakesWhatItsRuleSelects) {
  constexpr int kHttp = 80;
  std::string why;
  test::TcpListeners proxy, server;
  ASSERT_TRUE(proxy.open("0.0.0.0", {3129}, &why)) << why;
  ASSERT_TRUE(server.openIn(wan0_.path(), "0.0.0.0", {kHttp}, &why)) << why;
  auto web = [](const char* id, const test::RuleEdit& edit) {
    return test::quickV4Rule(id, [&](FirewallRuleV2& r) {
      r.inspect_web_filter = true;
      edit(r);
    });
  };
  const FirewallRuleV2 blockWeb = test::quickV4Rule("block_web", [](FirewallRuleV2& r) {
    r.action = "block";
    r.protocol = "tcp";
    r.destination_port = test::single(kHttp);
  });
  const std::string proxied = std::string(kLanHost) + ">3129";
  const std::string direct = std::string(kLanHost) + ">80";
  const struct {
    const char* name;
    std::vector<FirewallRuleV2> rules;
    std::string connect;
    std::string atProxy, atServer;
  } cases[] = {
      {"the LAN host", {web("host", [](auto& r) { r.source = test::endpoint("host", kLanHost); })},
       "open", proxied, ""},
      {"everyone but the LAN host",
       {web("inverted",
            [](auto& r) {
              r.source = test::endpoint("host", kLanHost);
              r.invert_source = true;
            })},
       "open", "", direct},
      {"everyone but another host",
       {web("inverted_other",
            [](auto& r) {
              r.source = test::endpoint("host", "10.0.0.9");
              r.invert_source = true;
            })},
       "open", proxied, ""},
      {"a zone of the uplinks", {web("uplinks", [](auto& r) { r.source_zones = {"uplinks"}; })},
       "open", "", direct},
      {"behind a block of the same traffic",
       {blockWeb, web("after_block", [](auto& r) { r.source_zones = {"lan"}; })}, "timeout", "",
       ""},
      {"the LAN zone", {web("lan", [](auto& r) { r.source_zones = {"lan"}; })}, "open", proxied,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirewallConfigV2 cfg = config(c.rules);
    objects::Zone lan = test::zone("lan", {kLanIf});
    lan.id = "zone_lan_link";
    cfg.zones.push_back(lan);
    ASSERT_NO_FATAL_FAILURE(load(cfg));
    EXPECT_EQ(test::connectOne(lan_.path(), kServer, kHttp), c.connect) << script_;
    auto one = [](test::TcpListeners& l, const std::string& want) {
      const std::vector<std::string> seen = l.take(want.empty() ? 0 : 1);
      return seen.empty() ? std::string() : seen[0];
    };
    EXPECT_EQ(one(proxy, c.atProxy), c.atProxy) << script_;
    EXPECT_EQ(one(server, c.atServer), c.atServer) << script_;
  }
}

// The filter tests a source system's TTL after the forward hop; the routing
// copy and the redirect, before it, test one more. A packet that arrives
// with TTL 65 is "linux" to the filter (64 there), so the quick linux rule
// decides it in every chain: no later gateway moves it, and its web filter
// takes it. One that arrives with 66 is not.
TEST_F(PolicyRoutingTest, TheTTLIsTestedAsTheFilterSeesIt) {
  constexpr int kHttp = 80;
  std::string why;
  test::TcpListeners proxy, http0, http1;
  ASSERT_TRUE(proxy.open("0.0.0.0", {3129}, &why)) << why;
  ASSERT_TRUE(http0.openIn(wan0_.path(), "0.0.0.0", {kHttp}, &why)) << why;
  ASSERT_TRUE(http1.openIn(wan1_.path(), "0.0.0.0", {kHttp}, &why)) << why;
  auto ttl = [&](int n) {
    const RunResult r = test::runTool(
        {"ip", "netns", "exec", lan_.name(), "sh", "-c",
         "echo " + std::to_string(n) + " > /proc/sys/net/ipv4/ip_default_ttl"});
    ASSERT_FALSE(r.error) << test::describe(r);
  };
  const FirewallRuleV2 linuxDirect = test::quickV4Rule("linux", [](FirewallRuleV2& r) {
    r.source = test::endpoint("network", "10.0.0.0/24");
    r.source_os = "linux";
  });
  const FirewallRuleV2 linuxFiltered = test::quickV4Rule("linux_web", [](FirewallRuleV2& r) {
    r.source = test::endpoint("network", "10.0.0.0/24");
    r.source_os = "linux";
    r.protocol = "tcp";
    r.inspect_web_filter = true;
  });
  const FirewallRuleV2 viaWan1 = test::quickV4Rule("via_wan1", [](FirewallRuleV2& r) {
    r.position = 1;
    r.source.kind = "network";
    r.source.value = "10.0.0.0/24";
    r.gateway = "wan1";
  });
  const std::string lanHost(kLanHost);
  for (const auto& [arrives, uplink, proxied] :
       {std::tuple{64, "wan0", true}, std::tuple{65, "wan0", true}, std::tuple{66, "wan1", false},
        std::tuple{128, "wan1", false}}) {
    SCOPED_TRACE("TTL " + std::to_string(arrives));
    ASSERT_NO_FATAL_FAILURE(ttl(arrives));
    ASSERT_NO_FATAL_FAILURE(load(config({linuxDirect, viaWan1})));
    EXPECT_EQ(connectFromLan(), "open") << script_;
    EXPECT_EQ(uplinksSeen(), std::string(uplink) + " " + lanHost) << script_;
    ASSERT_NO_FATAL_FAILURE(load(config({linuxFiltered, viaWan1})));
    EXPECT_EQ(test::connectOne(lan_.path(), kServer, kHttp), "open") << script_;
    auto seen = [&](test::TcpListeners& l, bool want, int port) {
      return l.take(want ? 1 : 0) ==
             (want ? std::vector<std::string>{lanHost + ">" + std::to_string(port)}
                   : std::vector<std::string>{});
    };
    EXPECT_TRUE(seen(proxy, proxied, 3129)) << script_;
    EXPECT_TRUE(seen(http1, !proxied, kHttp)) << script_;
    EXPECT_TRUE(seen(http0, false, kHttp)) << script_;
  }
}

// A redirect limited by the way out tests the route the gateway mark gives
// the packet, as the filter does: a web filter for what leaves by wan1 takes
// what a gateway rule moves there, and one for wan0 leaves it to the block
// that decides it in the filter.
TEST_F(PolicyRoutingTest, ARedirectLimitedByEgressSeesTheGatewaysRoute) {
  constexpr int kHttp = 80;
  std::string why;
  test::TcpListeners proxy, atWan1Http;
  ASSERT_TRUE(proxy.open("0.0.0.0", {3129}, &why)) << why;
  ASSERT_TRUE(atWan1Http.openIn(wan1_.path(), "0.0.0.0", {kHttp}, &why)) << why;
  const FirewallRuleV2 move = test::enabledRule("move", [](FirewallRuleV2& r) {
    r.ip_version = "ipv4";
    r.protocol = "tcp";
    r.destination_port = test::single(kHttp);
    r.gateway = "wan1";
  });
  auto web = [](std::string zone) {
    return test::quickV4Rule("web_" + zone, [&](FirewallRuleV2& r) {
      r.position = 1;
      r.protocol = "tcp";
      r.destination_zones = {zone};
      r.inspect_web_filter = true;
    });
  };
  const FirewallRuleV2 block = test::quickV4Rule("block", [](FirewallRuleV2& r) {
    r.position = 2;
    r.action = "block";
    r.destination = test::endpoint("host", kServer);
  });
  objects::Zone second = test::zone("second_uplink", {kWan1If});
  second.id = "zone_second";
  const std::string proxied = std::string(kLanHost) + ">3129";
  for (const auto& [name, zone, connect, atProxy] :
       {std::tuple{"web filter for wan1", "second_uplink", "open", true},
        std::tuple{"web filter for wan0", "first_uplink", "timeout", false}}) {
    SCOPED_TRACE(name);
    FirewallConfigV2 cfg = config({move, web(zone), block});
    cfg.zones.push_back(second);
    ASSERT_NO_FATAL_FAILURE(load(cfg));
    EXPECT_EQ(test::connectOne(lan_.path(), kServer, kHttp), connect) << script_;
    EXPECT_EQ(proxy.take(atProxy ? 1 : 0),
              atProxy ? std::vector<std::string>{proxied} : std::vector<std::string>{})
        << script_;
    EXPECT_EQ(atWan1Http.take(0), std::vector<std::string>{}) << "unfiltered\n" << script_;
  }
}

// The redirect chain keeps the filter's first match: a quick pass for the
// LAN host without inspection decides its web traffic before a web filter
// for everyone, with or without a gateway of its own; a rule with both a
// gateway and the web filter keeps its gateway and gets no redirect.
TEST_F(PolicyRoutingTest, AQuickRuleBeforeARedirectDecidesItsPackets) {
  constexpr int kHttp = 80;
  std::string why;
  test::TcpListeners proxy, http0, http1;
  ASSERT_TRUE(proxy.open("0.0.0.0", {3129}, &why)) << why;
  ASSERT_TRUE(http0.openIn(wan0_.path(), "0.0.0.0", {kHttp}, &why)) << why;
  ASSERT_TRUE(http1.openIn(wan1_.path(), "0.0.0.0", {kHttp}, &why)) << why;
  auto quickPass = [](std::string gateway, bool web) {
    return test::quickV4Rule("host", [&](FirewallRuleV2& r) {
      r.position = 1;
      r.source = test::endpoint("host", kLanHost);
      r.gateway = gateway;
      r.inspect_web_filter = web;
    });
  };
  const FirewallRuleV2 everyone = test::quickV4Rule("everyone", [](FirewallRuleV2& r) {
    r.position = 2;
    r.protocol = "tcp";
    r.inspect_web_filter = true;
  });
  const std::string host(kLanHost);
  const struct {
    const char* name;
    std::vector<FirewallRuleV2> rules;
    const char* seenBy;  // proxy, wan0 or wan1
  } cases[] = {
      {"the web filter alone", {everyone}, "proxy"},
      {"a quick pass before it", {quickPass("", false), everyone}, "wan0"},
      {"a quick pass with a gateway before it", {quickPass("wan1", false), everyone}, "wan1"},
      {"a rule with a gateway and the web filter", {quickPass("wan1", true)}, "wan1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(load(config(c.rules)));
    EXPECT_EQ(test::connectOne(lan_.path(), kServer, kHttp), "open") << script_;
    const std::string seen = c.seenBy;
    auto one = [&](test::TcpListeners& l, const std::string& name, int port) {
      const std::vector<std::string> want =
          seen == name ? std::vector<std::string>{host + ">" + std::to_string(port)}
                       : std::vector<std::string>{};
      EXPECT_EQ(l.take(want.size()), want) << name << "\n" << script_;
    };
    one(proxy, "proxy", 3129);
    one(http0, "wan0", kHttp);
    one(http1, "wan1", kHttp);
  }
  const FirewallConfigV2 both = config({quickPass("wan1", true)});
  const objects::ZoneMap zones = objects::zonesMap(both.zones);
  const Refusal r = inspectionRefusal(both.rules[0], both, zones);
  EXPECT_EQ(r.field, "inspection");
  EXPECT_NE(r.reason.find("gateway \"wan1\""), std::string::npos) << r.reason;
}

// A packet carries one tag: of two non-quick rules that tag it, the later
// one's tag is the one a later rule tests, and no third tag appears from
// the two combined (voip, h and wan are the tags 1, 2 and 3).
TEST_F(PolicyRoutingTest, ThePacketsTagIsTheLastOneSet) {
  auto tagging = [](std::string id, int64_t pos, std::string tag) {
    return test::enabledRule(std::move(id), [&](FirewallRuleV2& r) {
      r.position = pos;
      r.ip_version = "ipv4";
      r.source = test::endpoint("network", "10.0.0.0/24");
      r.set_tag = tag;
    });
  };
  ASSERT_EQ(tagMark("voip"), 0x1000000u);
  ASSERT_EQ(tagMark("h"), 0x2000000u);
  ASSERT_EQ(tagMark("wan"), 0x3000000u);
  for (const auto& [tested, connect] : {std::pair{"voip", "open"}, std::pair{"h", "timeout"},
                                        std::pair{"wan", "open"}}) {
    SCOPED_TRACE(std::string("a block of tag ") + tested);
    const std::string tag = tested;
    const FirewallRuleV2 block = test::quickV4Rule("block", [&](FirewallRuleV2& r) {
      r.position = 3;
      r.action = "block";
      r.source = test::endpoint("network", "10.0.0.0/24");
      r.match_tag = tag;
    });
    ASSERT_NO_FATAL_FAILURE(
        load(config({tagging("voip", 1, "voip"), tagging("h", 2, "h"), block})));
    EXPECT_EQ(connectFromLan(), connect) << script_;
    (void)uplinksSeen();
  }
}

// An output rule judged by its way out is refused only where a gateway rule
// may move its packets: a block of the firewall's own port 8080 by wan0
// loads beside a gateway rule for port 7000, and is refused (so 8080
// leaves) beside one for 8080.
TEST_F(PolicyRoutingTest, AnOutputBlockByItsWayOutLoadsWhereNoGatewayMovesItsPorts) {
  const FirewallRuleV2 block = test::quickV4Rule("block_own", [](FirewallRuleV2& r) {
    r.position = 1;
    r.direction = "out";
    r.action = "block";
    r.protocol = "tcp";
    r.destination_port = test::single(kPort);
    r.interfaces = {kWan0If};
  });
  auto own = [](int port) {
    return test::quickV4Rule("own", [&](FirewallRuleV2& r) {
      r.position = 2;
      r.direction = "out";
      r.source.kind = "this_firewall";
      r.destination = test::endpoint("host", kServer);
      r.protocol = "tcp";
      r.destination_port = test::single(port);
      r.gateway = "wan1";
    });
  };
  for (const auto& [moved, connect] : {std::pair{7000, "timeout"}, std::pair{kPort, "open"}}) {
    SCOPED_TRACE("a gateway rule for port " + std::to_string(moved));
    const FirewallConfigV2 cfg = config({block, own(moved)});
    ASSERT_NO_FATAL_FAILURE(load(cfg));
    EXPECT_EQ(test::connectOne("/proc/self/ns/net", kServer, kPort), connect) << script_;
    (void)uplinksSeen();
    const objects::ZoneMap zones = objects::zonesMap(cfg.zones);
    EXPECT_EQ(GatewayFacts(cfg, zones).outputEgressRefusal(cfg.rules[0]).field,
              moved == kPort ? "interface scope" : "");
  }
}

// Policies drawn at random (a fixed seed) from quick and non-quick passes
// and blocks, with ports, a source system, a gateway or a web filter, and
// packets of two ports and two TTLs: each packet goes where the filter's
// decision sends it: the deciding rule's redirect or block, else the
// gateway the filter set last (a non-quick rule's statements act on what it
// matches, as its tags do), else the main table.
TEST_F(PolicyRoutingTest, EveryPacketGoesWhereTheFiltersDecisionSendsIt) {
  constexpr int kHttp = 80;
  std::string why;
  test::TcpListeners proxy, http0, http1;
  ASSERT_TRUE(proxy.open("0.0.0.0", {3129}, &why)) << why;
  ASSERT_TRUE(http0.openIn(wan0_.path(), "0.0.0.0", {kHttp}, &why)) << why;
  ASSERT_TRUE(http1.openIn(wan1_.path(), "0.0.0.0", {kHttp}, &why)) << why;
  auto setTTL = [&](int n) {
    const RunResult r = test::runTool(
        {"ip", "netns", "exec", lan_.name(), "sh", "-c",
         "echo " + std::to_string(n) + " > /proc/sys/net/ipv4/ip_default_ttl"});
    ASSERT_FALSE(r.error) << test::describe(r);
  };
  uint32_t seed = 70;
  auto draw = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  struct Packet {
    int port;
    int ttl;  // as it arrives; the filter sees one less
  };
  const Packet packets[] = {{kHttp, 64}, {kPort, 64}, {kHttp, 128}, {kPort, 128}};
  for (int policy = 0; policy < 4; ++policy) {
    std::vector<FirewallRuleV2> rules;
    // The first is fixed: a non-quick gateway rule, then a non-quick pass
    // without one, which decides in the filter and leaves the mark.
    const int count = policy == 0 ? 2 : 2 + static_cast<int>(draw(3));
    for (int i = 0; i < count && policy == 0; ++i) {
      rules.push_back(test::enabledRule("r" + std::to_string(i), [&](FirewallRuleV2& r) {
        r.position = i;
        r.ip_version = "ipv4";
        r.source = test::endpoint("network", "10.0.0.0/24");
        r.gateway = i == 0 ? "wan1" : "";
      }));
    }
    for (int i = 0; i < count && policy != 0; ++i) {
      rules.push_back(test::enabledRule("r" + std::to_string(i), [&](FirewallRuleV2& r) {
        r.position = i;
        r.ip_version = "ipv4";
        r.source = test::endpoint("network", "10.0.0.0/24");
        r.quick = draw(3) != 0;
        r.action = draw(4) == 0 ? "block" : "pass";
        if (const uint32_t port = draw(3); port != 0) {
          r.protocol = "tcp";
          r.destination_port = test::single(port == 1 ? kHttp : kPort);
        }
        if (const uint32_t os = draw(4); os != 0) r.source_os = os == 1 ? "linux" : "windows";
        if (r.action == "pass") {
          if (draw(3) == 0) r.gateway = "wan1";
          // Only a quick rule's redirect: see the note on non-quick ones.
          if (r.quick && draw(3) == 0) {
            r.protocol = "tcp";
            r.inspect_web_filter = true;
          }
        }
      }));
    }
    const FirewallConfigV2 cfg = config(rules);
    ASSERT_NO_FATAL_FAILURE(load(cfg));
    const objects::ZoneMap zones = objects::zonesMap(cfg.zones);
    const GatewayFacts facts(cfg, zones);
    for (const Packet& p : packets) {
      // The filter's decision: the first quick rule that matches, else the
      // last non-quick one.
      const FirewallRuleV2* decider = nullptr;
      bool marked = false;  // a gateway mark the filter set
      for (const FirewallRuleV2& r : cfg.rules) {
        const bool port = !r.destination_port || r.destination_port->port == p.port;
        const int seen = p.ttl - 1;
        const bool os = r.source_os.empty() || (r.source_os == "linux" ? seen <= 64
                                                                       : seen >= 65 && seen <= 128);
        if (!port || !os) continue;
        decider = &r;
        if (facts.of(r).gateway) marked = true;
        if (r.quick) break;
      }
      std::string want = marked ? "wan1" : "wan0";
      if (decider && decider->action == "block") want = "dropped";
      if (decider && decider->action == "pass" && decider->inspect_web_filter &&
          p.port == kHttp && !inspectionRefusal(*decider, cfg, zones)) {
        want = "proxy";
      }
      std::string trace = "policy " + std::to_string(policy) + ", port " +
                          std::to_string(p.port) + ", TTL " + std::to_string(p.ttl) +
                          ", decided by " + (decider ? decider->id : "none");
      SCOPED_TRACE(trace);
      ASSERT_NO_FATAL_FAILURE(setTTL(p.ttl));
      const std::map<std::string, uint64_t> before = forwardCounts();
      const std::string connect = test::connectOne(lan_.path(), kServer, p.port);
      std::string got = connect == "open" ? "" : "dropped";
      for (const auto& [name, l] : {std::pair{"proxy", &proxy}, std::pair{"wan0", &http0},
                                    std::pair{"wan1", &http1}, std::pair{"wan0", &atWan0_},
                                    std::pair{"wan1", &atWan1_}}) {
        if (!l->take(0).empty()) got = name;
      }
      if (got.empty()) {
        // Noted a moment after the client saw it open.
        (void)test::waitUntil([&] {
          for (const auto& [name, l] : {std::pair{"proxy", &proxy}, std::pair{"wan0", &http0},
                                        std::pair{"wan1", &http1}, std::pair{"wan0", &atWan0_},
                                        std::pair{"wan1", &atWan1_}}) {
            if (!l->take(0).empty()) got = name;
          }
          return !got.empty();
        });
      }
      EXPECT_EQ(got, want) << script_;
      // The forward chain's own view: the first quick line that counted the
      // packet, else the last non-quick one, is the rule the model chose; a
      // redirected packet never reaches it.
      const std::map<std::string, uint64_t> after = forwardCounts();
      std::string counted = "none";
      for (const FirewallRuleV2& r : cfg.rules) {
        const auto a = after.find(r.id);
        const auto b = before.find(r.id);
        const uint64_t delta =
            (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
        if (delta == 0) continue;
        counted = r.id;
        if (r.quick) break;
      }
      EXPECT_EQ(counted, want == "proxy" ? "none" : decider ? decider->id : "none") << script_;
    }
  }
}

// The source is chosen on the main route, before the mark moves the
// connection to wan1, whose side knows no way back to wan0's address: only
// the translation to wan1's own address gets it answered.
TEST_F(PolicyRoutingTest, TheFirewallsOwnConnectionLeavesByTheGatewayWithItsAddress) {
  ip({"-n", wan1_.name(), "route", "del", "default"});
  const FirewallRuleV2 own = test::quickV4Rule("own", [](FirewallRuleV2& r) {
    r.direction = "out";
    r.source.kind = "this_firewall";
    r.destination.kind = "host";
    r.destination.value = kServer;
    r.gateway = "wan1";
  });
  ASSERT_NO_FATAL_FAILURE(load(config({own})));
  EXPECT_EQ(test::connectOne("/proc/self/ns/net", kServer, kPort), "open") << script_;
  EXPECT_EQ(uplinksSeen(), "wan1 192.0.2.1") << script_;
  // Forwarded traffic keeps its own source.
  const FirewallRuleV2 lan = test::quickV4Rule("lan", [](FirewallRuleV2& r) {
    r.source.kind = "network";
    r.source.value = "10.0.0.0/24";
    r.gateway = "wan1";
  });
  ip({"-n", wan1_.name(), "route", "add", "default", "via", "192.0.2.1"});
  ASSERT_NO_FATAL_FAILURE(load(config({own, lan})));
  EXPECT_EQ(connectFromLan(), "open");
  EXPECT_EQ(uplinksSeen(), "wan1 10.0.0.2") << script_;
}

// A client behind wan1 whose address the main table reaches by wan0: the
// replies of its connection to the LAN server leave by wan1 only when a
// reply-to rule marked the connection.
TEST_F(PolicyRoutingTest, RepliesOfAReplyToConnectionLeaveByItsGateway) {
  constexpr const char* kClient = "198.18.0.7";
  ip({"-n", wan1_.name(), "addr", "add", std::string(kClient) + "/32", "dev", "eth0"});
  ip({"-n", wan1_.name(), "route", "replace", "default", "via", "192.0.2.1", "src", kClient});
  std::string why;
  test::TcpListeners atLan;
  ASSERT_TRUE(atLan.openIn(lan_.path(), "0.0.0.0", {kPort}, &why)) << why;
  const FirewallRuleV2 replyTo = test::quickV4Rule("inbound", [](FirewallRuleV2& r) {
    r.interfaces = {kWan1If};
    r.destination.kind = "host";
    r.destination.value = kLanHost;
    r.reply_to = "wan1";
  });
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "reply-to" : "no reply-to");
    FirewallRuleV2 rule = replyTo;
    if (!marked) rule.reply_to.clear();
    ASSERT_NO_FATAL_FAILURE(load(config({rule})));
    EXPECT_EQ(test::connectOne(wan1_.path(), kLanHost, kPort), marked ? "open" : "timeout")
        << script_;
    EXPECT_EQ(atLan.take(marked ? 1 : 0),
              marked ? std::vector<std::string>{std::string(kClient) + ">8080"}
                     : std::vector<std::string>{});
  }
}

// The apply's road with the real ip and nft and the systemd stand-ins: the
// timer of an apply nobody confirms, and the quiet re-apply after an edit.
class GatewayReloadTest : public PolicyRoutingTest {
 protected:
  void SetUp() override {
    PolicyRoutingTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(mkdirAll(root_.path("/var/lib/zyt"), 0755));
    ASSERT_FALSE(mkdirAll(root_.path("/tmp"), 01777));
    state_ = test::makeTempDir("zyt-gw-state");
    test::setEnv("ZYT_STANDIN_STATE", state_);
    test::setEnv("PATH", std::string(ZYT_SOURCE_DIR) + "/scripts/standins:" +
                             test::getEnv("PATH").value_or("/usr/sbin:/usr/bin:/sbin:/bin"));
    tools_.add("unbound-control", "");
    tools_.add("unbound-checkconf", "");
    tools_.prependToPath();
    setApplyTimingsForTest({1, 100ms, 20ms, 20ms});
  }
  void TearDown() override {
    EXPECT_FALSE(cancelRollback());
    setApplyTimingsForTest({});
    test::setEnv("PATH", path_);
    test::setEnv("ZYT_STANDIN_STATE", std::nullopt);
  }

  FirewallConfigV2 viaGateway(const std::string& iface, const std::string& hop) const {
    FirewallConfigV2 cfg = config({test::quickV4Rule("via_gw", [](FirewallRuleV2& r) {
      r.source.kind = "network";
      r.source.value = "10.0.0.0/24";
      r.gateway = "wan1";
    })});
    cfg.gateways[0].interface = iface;
    cfg.gateways[0].next_hop_ip = hop;
    return cfg;
  }

  // Until the uplink that the LAN's connection leaves by is `want`.
  std::string leavesBy(const std::string& want) {
    std::string seen;
    (void)test::waitUntil([&] {
      if (connectFromLan() == "open") seen = uplinksSeen();
      return seen == want;
    });
    return seen;
  }

  std::optional<std::string> path_ = test::getEnv("PATH");
  std::string state_;
  test::StandIns tools_;
};

// An apply that moved the gateway to the other uplink and was never
// confirmed: the timer puts the table's route back with the tables.
TEST_F(GatewayReloadTest, TheTimerPutsBackARouteAnUnconfirmedApplyMoved) {
  ASSERT_NO_FATAL_FAILURE(load(viaGateway(kWan1If, "192.0.2.2")));
  ASSERT_EQ(leavesBy("wan1 10.0.0.2"), "wan1 10.0.0.2");

  // The apply also adds a gateway, whose policy rule the timer takes away.
  FirewallConfigV2 moved = viaGateway(kWan0If, "198.51.100.2");
  objects::GatewayDef spare = wan1Gateway();
  spare.id = "gw_spare";
  spare.name = "spare";
  spare.fwmark = 0x1001;
  spare.table_id = 1001;
  moved.gateways.push_back(spare);
  root_.write("/etc/zyt/config.json", "{\"firewall\": " + json::marshal(moved) + "}");
  ConfirmedApply apply(liveRouteAppliers());
  ASSERT_FALSE(apply.readConfig());
  apply.prepare();
  for (const auto step : {&ConfirmedApply::render, &ConfirmedApply::check,
                          &ConfirmedApply::snapshot, &ConfirmedApply::arm,
                          &ConfirmedApply::load}) {
    const StepResult failed = (apply.*step)();
    ASSERT_FALSE(failed) << failed->message << ": " << failed->detail;
  }
  EXPECT_EQ(leavesBy("wan0 10.0.0.2"), "wan0 10.0.0.2") << "the apply moved the route";
  EXPECT_EQ(test::markRules(), (std::vector<std::string>{"0x1001/0xffff lookup 1001",
                                                         "0x1000/0xffff lookup 1000"}));

  // The timer fires a second after arming; nobody confirms.
  ASSERT_TRUE(test::waitUntil([&] { return root_.exists(std::string(kRollbackFiredFile)); }));
  EXPECT_EQ(leavesBy("wan1 10.0.0.2"), "wan1 10.0.0.2") << "the route came back";
  EXPECT_EQ(test::routeLines("1000"), std::vector<std::string>{"default via 192.0.2.2 dev " +
                                                                std::string(kWan1If)});
  // The policy rules read the gateway bits of the mark: the timer puts them
  // back as they were, masked.
  EXPECT_EQ(test::markRules(), std::vector<std::string>{"0x1000/0xffff lookup 1000"});
}

// An apply refused after it moved the route (here nft has no file to judge)
// leaves the route where it was.
TEST_F(GatewayReloadTest, ARefusedApplyLeavesTheRouteWhereItWas) {
  ASSERT_NO_FATAL_FAILURE(load(viaGateway(kWan1If, "192.0.2.2")));
  ASSERT_EQ(leavesBy("wan1 10.0.0.2"), "wan1 10.0.0.2");
  root_.write("/etc/zyt/config.json",
              "{\"firewall\": " + json::marshal(viaGateway(kWan0If, "198.51.100.2")) + "}");
  ASSERT_FALSE(mkdirAll(root_.path(std::string(kApplyCheckFile)), 0755));
  ConfirmedApply apply(liveRouteAppliers());
  const StepResult failed = apply.run();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, FailureKind::Invalid) << failed->message;
  EXPECT_EQ(test::routeLines("1000"), std::vector<std::string>{"default via 192.0.2.2 dev " +
                                                                std::string(kWan1If)});
  EXPECT_EQ(leavesBy("wan1 10.0.0.2"), "wan1 10.0.0.2");
}

// A gateway renamed while only the rule as last applied names it keeps
// routing that rule through the next quiet re-apply.
TEST_F(GatewayReloadTest, ARenamedGatewayKeepsRoutingTheLiveRule) {
  const FirewallConfigV2 applied = viaGateway(kWan1If, "192.0.2.2");
  ASSERT_NO_FATAL_FAILURE(load(applied));
  ASSERT_FALSE(recordLoad(applied, script_));
  ASSERT_EQ(leavesBy("wan1 10.0.0.2"), "wan1 10.0.0.2");

  FirewallConfigV2 saved = applied;
  saved.gateways[0].name = "uplink2";
  saved.rules.clear();  // a saved edit not applied yet
  root_.write("/etc/zyt/config.json", "{\"firewall\": " + json::marshal(saved) + "}");
  const Error err = reapplyFirewallQuietChecked();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(leavesBy("wan1 10.0.0.2"), "wan1 10.0.0.2");
}

TEST(PolicyRouting, GatewaysThatCannotTakeEffectAreRefused) {
  FirewallConfigV2 cfg;
  cfg.gateways = {wan1Gateway()};
  objects::GatewayDef v6 = wan1Gateway();
  v6.name = "wan6";
  v6.next_hop_ip = "2001:db8::1";
  v6.fwmark = 0x1001;
  v6.table_id = 1001;
  cfg.gateways.push_back(v6);
  objects::Zone first;
  first.name = "first_uplink";
  first.interfaces = {kWan0If};
  cfg.zones = {first};
  const FirewallRuleV2 base = test::quickV4Rule("r", [](FirewallRuleV2& r) {
    r.source.kind = "network";
    r.source.value = "10.0.0.0/24";
    r.gateway = "wan1";
  });
  auto with = [&](const std::function<void(FirewallRuleV2&)>& edit) {
    FirewallRuleV2 r = base;
    edit(r);
    return r;
  };
  const struct {
    const char* name;
    FirewallRuleV2 rule;
    std::string reason;  // "" : the gateway takes effect
  } cases[] = {
      {"forwarded traffic", base, ""},
      {"the firewall's own traffic", with([](FirewallRuleV2& r) {
         r.direction = "out";
         r.source.kind = "this_firewall";
       }),
       ""},
      {"the gateway's interface in the egress scope", with([](FirewallRuleV2& r) {
         r.direction = "out";
         r.interfaces = {kWan1If};
       }),
       ""},
      {"a block rule has nothing to route", with([](FirewallRuleV2& r) { r.action = "block"; }),
       ""},
      // Not rendered at all: the statement refusal says why.
      {"unknown gateway", with([](FirewallRuleV2& r) { r.gateway = "wan9"; }), ""},
      {"family", with([](FirewallRuleV2& r) { r.gateway = "wan6"; }),
       "gateway \"wan6\" routes IPv6 traffic only and this rule matches IPv4 traffic only, so "
       "its traffic leaves by the main routing table."},
      {"input only", with([](FirewallRuleV2& r) { r.source.kind = "any"; }),
       "this rule is placed only in the input chain: its traffic is for the firewall itself, "
       "which gateway \"wan1\" cannot route."},
      {"tag", with([](FirewallRuleV2& r) { r.match_tag = "guest"; }),
       "this rule tests the tag \"guest\", which rules set only after the routing decision, so "
       "gateway \"wan1\" cannot route its traffic."},
      {"egress scope without the gateway's interface",
       with([](FirewallRuleV2& r) { r.destination_zones = {"first_uplink"}; }),
       "this rule matches only traffic that leaves by zprw0, and gateway \"wan1\" sends it out "
       "by \"zprw1\", where the rule would no longer match it. Add \"zprw1\" to the rule's "
       "destination zone or interfaces, or leave the egress side open."},
  };
  const auto gateways = gatewaysMap(cfg.gateways);
  const objects::ZoneMap zones = objects::zonesMap(cfg.zones);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RuleGateway g = ruleGateway(c.rule, gateways, zones);
    EXPECT_EQ(g.refusal.reason, c.reason);
    EXPECT_EQ(g.gateway != nullptr,
              c.reason.empty() && c.rule.action == "pass" && gateways.contains(c.rule.gateway));
    if (!c.reason.empty()) {
      EXPECT_EQ(g.refusal.field, "gateway");
    }
  }
}

TEST(PolicyRouting, OnlyTheFirewallsOwnRoutedTrafficIsTranslated) {
  const FirewallRuleV2 own = test::quickV4Rule("own", [](FirewallRuleV2& r) {
    r.direction = "out";
    r.source.kind = "this_firewall";
    r.gateway = "wan1";
  });
  const FirewallRuleV2 forwarded = test::quickV4Rule("fwd", [](FirewallRuleV2& r) {
    r.source.kind = "network";
    r.source.value = "10.0.0.0/24";
    r.gateway = "wan1";
  });
  auto with = [](FirewallRuleV2 r, const std::function<void(FirewallRuleV2&)>& edit) {
    edit(r);
    return r;
  };
  const std::string line =
      "meta nfproto ipv4 meta mark and 0xffff == 0x1000 oifname \"zprw1\" fib saddr type local fib saddr . oif "
      "type != local counter masquerade comment \"zyt-gateway-source wan1\"";
  const struct {
    const char* name;
    std::vector<FirewallRuleV2> rules;
    std::string iface;  // the gateway's interface
    std::vector<std::string> want;
  } cases[] = {
      {"the firewall's own traffic", {own}, kWan1If, {line}},
      {"two rules by one gateway", {own, with(own, [](auto& r) { r.id = "own2"; })}, kWan1If,
       {line}},
      {"forwarded traffic only", {forwarded}, kWan1If, {}},
      {"a disabled rule", {with(own, [](auto& r) { r.enabled = false; })}, kWan1If, {}},
      {"a gateway that takes no effect", {with(own, [](auto& r) { r.gateway = "wan9"; })},
       kWan1If, {}},
      {"an interface name nft cannot take", {own}, "zprw1\" accept", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirewallConfigV2 cfg = defaultFirewallConfig();
    objects::GatewayDef gw = wan1Gateway();
    gw.interface = c.iface;
    cfg.gateways = {gw};
    cfg.rules = c.rules;
    EXPECT_EQ(gatewaySourceNATLines(cfg), c.want);
  }
  // The mark alone would translate the other family's packets too.
  FirewallConfigV2 cfg = defaultFirewallConfig();
  objects::GatewayDef gw6 = wan1Gateway();
  gw6.next_hop_ip = "2001:db8:2::1";
  cfg.gateways = {gw6};
  cfg.rules = {with(own, [](auto& r) { r.ip_version = "both"; })};
  const std::vector<std::string> lines = gatewaySourceNATLines(cfg);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("meta nfproto ipv6 meta mark and 0xffff == 0x1000"))
      << lines[0];
}

}  // namespace
}  // namespace zyt::firewall
