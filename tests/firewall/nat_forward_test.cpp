// The NAT table judged by the kernel with real packets. The test's own
// namespace is the firewall; a client and a server namespace hang off it by
// veth pairs, each routed through it:
//   client 192.0.2.2 -- 192.0.2.1 firewall 198.51.100.1 -- 198.51.100.2 server
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "firewall/compiler/iface_resolver.h"
#include "model/config_store.h"
#include "firewall/compiler/render_ruleset.h"
#include "firewall/compiler/render_report.h"
#include "firewall/ruleset_loader.h"
#include "platform/process.h"
#include "support/firewall_builders.h"
#include "support/netns.h"
#include "support/temp_root.h"
#include "support/traffic.h"
#include "support/wait.h"

namespace zyt::firewall {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToClient = "znatc0";
constexpr const char* kToServer = "znats0";
constexpr const char* kFirewallClientSide = "192.0.2.1";
constexpr const char* kFirewallServerSide = "198.51.100.1";
constexpr const char* kClientAddr = "192.0.2.2";
constexpr const char* kServerAddr = "198.51.100.2";
constexpr int kServed = 8080;  // the server's forwarded port
constexpr int kHidden = 9090;  // served too, but forwarded by no rule

class NATForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    // Each side is a namespace of its own, routed through ours.
    for (test::ClientNetns* ns : {&client_, &serverNs_}) {
      if (!ns->add(&why)) GTEST_SKIP() << "no named namespace: " << why;
    }
    ASSERT_TRUE(client_.link(kToClient, std::string(kFirewallClientSide) + "/24", "eth0",
                             std::string(kClientAddr) + "/24", &why))
        << why;
    ASSERT_TRUE(client_.routeVia(kFirewallClientSide, &why)) << why;
    ASSERT_TRUE(serverNs_.link(kToServer, std::string(kFirewallServerSide) + "/24", "eth0",
                             std::string(kServerAddr) + "/24", &why))
        << why;
    ASSERT_TRUE(serverNs_.routeVia(kFirewallServerSide, &why)) << why;
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
    ASSERT_TRUE(server.openIn(serverNs_.path(), "0.0.0.0", {kServed, kHidden}, &why)) << why;
    ASSERT_TRUE(awaitRoute()) << "the client never reached the server without NAT";
    server.take(1);
  }

  // The links carry traffic a moment after they come up.
  bool awaitRoute() {
    return test::waitUntil([&] { return connect(kServerAddr, kServed) == "open"; });
  }

  std::string connect(const std::string& addr, int port) const {
    return test::connectOne(client_.path(), addr, port);
  }

  // As the loads of the service do it: both tables replaced whole. The
  // render's refusals are kept in report_.
  void load(const FirewallConfigV2& cfg) {
    const std::string script = renderFirewallNftV2(LiveIfaceResolver{}, cfg, &report_);
    EXPECT_EQ(script.find("table inet zyt_nat") != std::string::npos, !cfg.nat.empty());
    const RunResult r = test::runTool({"nft", "-f", "-"}, atomicLoadText(script));
    ASSERT_FALSE(r.error) << test::describe(r) << "\n" << script;
  }

  static objects::NATRule natRule(std::string kind) {
    objects::NATRule r;
    r.id = "nat_" + kind;
    r.enabled = true;
    r.kind = std::move(kind);
    r.source.kind = r.destination.kind = "any";
    return r;
  }

  RefusalRecords report_;
  test::ClientNetns client_{"zyt-natc-" + std::to_string(::getpid())};
  test::ClientNetns serverNs_{"zyt-nats-" + std::to_string(::getpid())};
  test::TempRoot root_;
  // The server's sockets, closed before its namespace goes.
  test::TcpListeners server;
};

TEST_F(NATForwardTest, PortForwardReachesTheServerAndNothingElse) {
  FirewallConfigV2 cfg = defaultFirewallConfig();
  objects::NATRule fwd = natRule("dnat");
  fwd.interface = kToClient;
  fwd.protocol = "tcp";
  fwd.dest_port = "8000";
  fwd.translated_address = kServerAddr;
  fwd.translated_port = std::to_string(kServed);
  cfg.nat = {fwd};
  ASSERT_NO_FATAL_FAILURE(load(cfg));

  EXPECT_EQ(connect(kFirewallClientSide, 8000), "open");
  EXPECT_EQ(server.take(1), std::vector<std::string>{std::string(kClientAddr) + ">8080"})
      << "the server sees the client itself";
  // The firewall's own address serves neither port; neither is forwarded.
  EXPECT_EQ(connect(kFirewallClientSide, kServed), "refused");
  EXPECT_EQ(connect(kFirewallClientSide, kHidden), "refused");
  EXPECT_EQ(server.take(0), std::vector<std::string>{});

  // A load without NAT rules takes the forward away.
  cfg.nat = {};
  ASSERT_NO_FATAL_FAILURE(load(cfg));
  EXPECT_EQ(connect(kFirewallClientSide, 8000), "refused");
  EXPECT_EQ(server.take(0), std::vector<std::string>{});
}

// The automatic pass of a forward, under a forward policy of drop, passes
// what the forward translated: the host's other ports, and the forwarded
// port reached at the host's own address, stay closed.
TEST_F(NATForwardTest, AForwardsAutomaticPassOpensOnlyWhatItTranslates) {
  FirewallConfigV2 cfg = defaultFirewallConfig();
  cfg.default_policy["forward"] = "drop";
  objects::NATRule same = natRule("dnat");  // keeps its port
  same.interface = kToClient;
  same.protocol = "tcp";
  same.dest_port = std::to_string(kServed);
  same.destination = {"host", "", kFirewallClientSide, ""};
  same.translated_address = kServerAddr;
  objects::NATRule moved = same;  // 8001 to the server's 9090
  moved.id = "nat_moved";
  moved.dest_port = "8001";
  moved.translated_port = std::to_string(kHidden);
  for (objects::NATRule* n : {&same, &moved}) {
    FirewallRuleV2 pass = objects::autoFirewallRuleFor(*n);
    pass.id += n->id;
    n->auto_rule_id = pass.id;
    cfg.rules.push_back(pass);
    cfg.nat.push_back(*n);
  }
  for (const bool withMoved : {false, true}) {
    SCOPED_TRACE(withMoved ? "with the moved forward" : "the same-port forward alone");
    if (!withMoved) {
      FirewallConfigV2 one = cfg;
      one.nat.pop_back();
      one.rules.pop_back();
      ASSERT_NO_FATAL_FAILURE(load(one));
    } else {
      ASSERT_NO_FATAL_FAILURE(load(cfg));
    }
    EXPECT_EQ(connect(kFirewallClientSide, kServed), "open");
    EXPECT_EQ(server.take(1), std::vector<std::string>{std::string(kClientAddr) + ">8080"});
    EXPECT_EQ(connect(kFirewallClientSide, 8001), withMoved ? "open" : "refused");
    if (withMoved) {
      EXPECT_EQ(server.take(1), std::vector<std::string>{std::string(kClientAddr) + ">9090"});
    }
    EXPECT_EQ(connect(kServerAddr, kHidden), "timeout") << "a port no forward names";
    EXPECT_EQ(connect(kServerAddr, kServed), "timeout") << "the forwarded port, untranslated";
    EXPECT_EQ(server.take(0), std::vector<std::string>{});
  }
}

// A forward of a list of ports, whose pass names none (a list has no
// field to stand in; so with a pass saved before it kept its port): the
// pass takes those ports, and not a second forward to the same host that
// has no pass of its own.
TEST_F(NATForwardTest, APassOfAForwardWithoutItsPortTakesTheForwardsPorts) {
  FirewallConfigV2 cfg = defaultFirewallConfig();
  cfg.default_policy["forward"] = "drop";
  objects::NATRule list = natRule("dnat");
  list.interface = kToClient;
  list.protocol = "tcp";
  list.dest_port = std::to_string(kServed) + ", 8081";
  list.destination = {"host", "", kFirewallClientSide, ""};
  list.translated_address = kServerAddr;
  FirewallRuleV2 pass = objects::autoFirewallRuleFor(list);
  ASSERT_FALSE(pass.destination_port);
  pass.id = "autonat_list";
  list.auto_rule_id = pass.id;
  objects::NATRule other = list;  // 8001 to the server's 9090, no pass
  other.id = "nat_other";
  other.auto_rule_id.clear();
  other.dest_port = "8001";
  other.translated_port = std::to_string(kHidden);
  cfg.nat = {list, other};
  cfg.rules = {pass};
  ASSERT_NO_FATAL_FAILURE(load(cfg));
  EXPECT_EQ(connect(kFirewallClientSide, kServed), "open");
  EXPECT_EQ(server.take(1), std::vector<std::string>{std::string(kClientAddr) + ">8080"});
  EXPECT_EQ(connect(kFirewallClientSide, 8081), "refused") << "passed, and nothing serves it";
  EXPECT_EQ(connect(kFirewallClientSide, 8001), "timeout") << "the other forward has no pass";
  EXPECT_EQ(server.take(0), std::vector<std::string>{});
}

TEST_F(NATForwardTest, SourceNATShowsTheFirewallsAddress) {
  objects::NATRule snat = natRule("snat");
  snat.interface = kToServer;
  snat.source.kind = "network";
  snat.source.value = "192.0.2.0/24";
  for (const std::string& to : {std::string(kFirewallServerSide), std::string()}) {
    SCOPED_TRACE(to.empty() ? "masquerade" : "snat to " + to);
    FirewallConfigV2 cfg = defaultFirewallConfig();
    snat.translated_address = to;
    cfg.nat = {snat};
    ASSERT_NO_FATAL_FAILURE(load(cfg));
    EXPECT_EQ(connect(kServerAddr, kServed), "open");
    EXPECT_EQ(server.take(1),
              std::vector<std::string>{std::string(kFirewallServerSide) + ">8080"});
  }
}

// One-to-one: the outside address stands for the inside host both ways. The
// server reaches the client at it, and sees the client's own connections
// come from it.
TEST_F(NATForwardTest, OneToOneMapsTheInsideHostBothWays) {
  constexpr const char* kOutside = "198.51.100.10";
  const RunResult added = test::runTool(
      {"ip", "addr", "add", std::string(kOutside) + "/32", "dev", kToServer});
  ASSERT_FALSE(added.error) << test::describe(added);
  std::string why;
  test::TcpListeners atClient;
  ASSERT_TRUE(atClient.openIn(client_.path(), "0.0.0.0", {kHidden}, &why)) << why;

  FirewallConfigV2 cfg = defaultFirewallConfig();
  objects::NATRule map = natRule("one_to_one");
  map.interface = kToServer;
  map.destination.kind = "host";
  map.destination.value = kOutside;
  map.translated_address = kClientAddr;
  cfg.nat = {map};
  ASSERT_NO_FATAL_FAILURE(load(cfg));

  EXPECT_EQ(connect(kServerAddr, kServed), "open");
  EXPECT_EQ(server.take(1), std::vector<std::string>{std::string(kOutside) + ">8080"});
  EXPECT_EQ(test::connectOne(serverNs_.path(), kOutside, kHidden), "open");
  EXPECT_EQ(atClient.take(1), std::vector<std::string>{std::string(kServerAddr) + ">9090"});
}

// A translation acts only on the addresses its rule names. An alias cannot
// be written in the NAT table: such a rule is left out and reported, never
// loaded to translate every address on its side.
TEST_F(NATForwardTest, TranslationsActOnlyOnTheAddressesTheyName) {
  constexpr const char* kPub3 = "192.0.2.3";  // a second address of the firewall
  const RunResult added =
      test::runTool({"ip", "addr", "add", std::string(kPub3) + "/32", "dev", kToClient});
  ASSERT_FALSE(added.error) << test::describe(added);
  FirewallConfigV2 cfg = defaultFirewallConfig();
  cfg.aliases = {test::savedAlias("pub3", "host", {kPub3}),
                 test::savedAlias("lan10", "host", {"192.0.2.10"})};
  auto forward = [&](std::string id, int port, Endpoint to) {
    objects::NATRule r = natRule("dnat");
    r.id = std::move(id);
    r.interface = kToClient;
    r.protocol = "tcp";
    r.dest_port = std::to_string(port);
    r.destination = std::move(to);
    r.translated_address = kServerAddr;
    r.translated_port = std::to_string(kServed);
    return r;
  };
  Endpoint pub3Host{"host", "", kPub3, ""};
  Endpoint pub3Alias{"alias", "", "", "pub3"};
  cfg.nat = {forward("nat_host", 8000, pub3Host), forward("nat_alias", 8001, pub3Alias)};
  ASSERT_NO_FATAL_FAILURE(load(cfg));

  EXPECT_EQ(connect(kPub3, 8000), "open");
  EXPECT_EQ(server.take(1), std::vector<std::string>{std::string(kClientAddr) + ">8080"});
  EXPECT_EQ(connect(kFirewallClientSide, 8000), "refused") << "another address, same port";
  for (const char* addr : {kPub3, kFirewallClientSide}) {
    EXPECT_EQ(connect(addr, 8001), "refused") << addr << ": the alias forward is not loaded";
  }
  EXPECT_EQ(server.take(0), std::vector<std::string>{});
  EXPECT_EQ(report_.count("nat_host"), 0u);
  ASSERT_EQ(report_.count("nat_alias"), 1u);
  EXPECT_EQ(report_.at("nat_alias").severity, "critical");

  // Outbound: a source alias of .10 does not masquerade the client (.2);
  // the client's own address does.
  objects::NATRule masq = natRule("snat");
  masq.interface = kToServer;
  for (const auto& [source, seen] :
       {std::pair{Endpoint{"alias", "", "", "lan10"}, kClientAddr},
        std::pair{Endpoint{"host", "", "192.0.2.10", ""}, kClientAddr},
        std::pair{Endpoint{"host", "", kClientAddr, ""}, kFirewallServerSide}}) {
    SCOPED_TRACE(source.kind + " " + source.value + source.name);
    masq.source = source;
    cfg.nat = {masq, forward("nat_host", 8000, pub3Host)};
    ASSERT_NO_FATAL_FAILURE(load(cfg));
    EXPECT_EQ(connect(kServerAddr, kServed), "open");
    EXPECT_EQ(server.take(1), std::vector<std::string>{std::string(seen) + ">8080"});
    EXPECT_EQ(report_.count("nat_snat"), source.kind == "alias" ? 1u : 0u);
  }
}

// A NAT line with no address states its family: masquerade written for any
// source translates IPv4, and IPv6 passes untranslated.
TEST_F(NATForwardTest, ATranslationWithoutAddressesKeepsToItsFamily) {
  const std::vector<std::vector<std::string>> setup = {
      {"ip", "addr", "add", "2001:db8:c::1/64", "dev", kToClient, "nodad"},
      {"ip", "addr", "add", "2001:db8:5::1/64", "dev", kToServer, "nodad"},
      {"ip", "-n", client_.name(), "addr", "add", "2001:db8:c::2/64", "dev", "eth0", "nodad"},
      {"ip", "-n", serverNs_.name(), "addr", "add", "2001:db8:5::2/64", "dev", "eth0", "nodad"},
      {"ip", "-n", client_.name(), "-6", "route", "add", "default", "via", "2001:db8:c::1"},
      {"ip", "-n", serverNs_.name(), "-6", "route", "add", "default", "via", "2001:db8:5::1"},
  };
  for (const auto& argv : setup) {
    const RunResult r = test::runTool(argv);
    ASSERT_FALSE(r.error) << test::describe(r);
  }
  std::ofstream("/proc/sys/net/ipv6/conf/all/forwarding") << "1\n";
  std::string why;
  test::TcpListeners server6;
  ASSERT_TRUE(server6.openIn(serverNs_.path(), "2001:db8:5::2", {kServed}, &why)) << why;
  ASSERT_TRUE(test::waitUntil([&] { return connect("2001:db8:5::2", kServed) == "open"; }));
  server6.take(1);

  FirewallConfigV2 cfg = defaultFirewallConfig();
  objects::NATRule masq = natRule("snat");
  masq.interface = kToServer;
  cfg.nat = {masq};
  ASSERT_NO_FATAL_FAILURE(load(cfg));
  EXPECT_EQ(connect(kServerAddr, kServed), "open");
  EXPECT_EQ(server.take(1), std::vector<std::string>{std::string(kFirewallServerSide) + ">8080"});
  EXPECT_EQ(connect("2001:db8:5::2", kServed), "open");
  EXPECT_EQ(server6.take(1), std::vector<std::string>{"2001:db8:c::2>8080"})
      << "an IPv4 masquerade leaves IPv6 alone";
}

}  // namespace
}  // namespace zyt::firewall
