// The compiled policy judged by the kernel with real packets: a client
// namespace, joined to the test's own namespace by a veth pair, opens TCP
// connections to ports the test listens on, under both default policies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/config_store.h"
#include "firewall/compiler/iface_resolver.h"
#include "firewall/compiler/render_ruleset.h"
#include "platform/process.h"
#include "support/netns.h"
#include "support/temp_root.h"
#include "support/traffic.h"
#include "support/wait.h"

namespace zyt {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFirewallIf = "zfw0";
constexpr const char* kClientIf = "zcl0";
constexpr const char* kFirewallAddr = "192.0.2.1";
constexpr const char* kFirewall6 = "2001:db8:5::1";

class PacketFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    // The client side needs a namespace of its own, reachable by name.
    if (!client_.add(&why)) GTEST_SKIP() << "no named namespace for the client: " << why;
    ASSERT_TRUE(client_.link(kFirewallIf, std::string(kFirewallAddr) + "/24", kClientIf,
                             "192.0.2.2/24", &why))
        << why;
    // The veth interface is the LAN, so the fixed management accepts name it.
    root_.write("/etc/zyt/interfaces.conf", std::string("LAN_IF=") + kFirewallIf + "\n");
    ASSERT_TRUE(listeners_.open(kFirewallAddr, kPorts, &why)) << why;
  }

  std::map<int, std::string> probe() const {
    return test::connectFrom(client_.path(), kFirewallAddr, kPorts);
  }

  // The link takes a moment to carry traffic after both ends come up.
  bool awaitLink() {
    return test::waitUntil([&] { return probe() == allOpen(); });
  }

  static std::map<int, std::string> allOpen() {
    std::map<int, std::string> m;
    for (const int p : kPorts) m[p] = "open";
    return m;
  }

  // The whole ruleset in place of whatever was loaded.
  void load(const firewall::FirewallConfigV2& cfg) {
    script_ = firewall::renderFirewallNftV2(firewall::LiveIfaceResolver{}, cfg);
    const RunResult flush = test::runTool({"nft", "flush", "ruleset"});
    ASSERT_FALSE(flush.error) << test::describe(flush);
    const RunResult load = test::runTool({"nft", "-f", "-"}, script_);
    ASSERT_FALSE(load.error) << test::describe(load) << "\n" << script_;
  }

  // IPv6 on the link and a listener on port 8001 of kFirewall6, reached.
  void addIPv6() {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"ip", "-6", "addr", "add", std::string(kFirewall6) + "/64", "dev", kFirewallIf,
              "nodad"},
             {"ip", "-n", client_.name(), "-6", "addr", "add", "2001:db8:5::2/64", "dev",
              kClientIf, "nodad"}}) {
      const RunResult r = test::runTool(args);
      ASSERT_FALSE(r.error) << test::describe(r);
    }
    std::string why;
    ASSERT_TRUE(listeners6_.open(kFirewall6, {8001}, &why)) << why;
    ASSERT_TRUE(test::waitUntil([&] { return probe6() == "open"; }))
        << "the client never reached the IPv6 listener";
    ASSERT_TRUE(awaitLink());
  }
  std::string probe6() const { return test::connectOne(client_.path(), kFirewall6, 8001); }

  static firewall::FirewallRuleV2 tcpRule(std::string id, std::string action, int64_t port) {
    firewall::FirewallRuleV2 r;
    r.id = std::move(id);
    r.enabled = true;
    r.position = port;
    r.action = std::move(action);
    r.quick = true;
    r.direction = "in";
    r.ip_version = "ipv4";
    r.protocol = "tcp";
    r.source.kind = "any";
    r.destination.kind = "any";
    r.destination_port = firewall::PortSpec{.kind = "single", .port = port};
    return r;
  }

  // 80 is a management port the fixed LAN accepts let through whatever the
  // user rules say; 8004 is named by no rule and so meets the default policy.
  static inline const std::vector<int> kPorts = {80, 8001, 8002, 8003, 8004};

  test::ClientNetns client_{"zyt-pkt-" + std::to_string(::getpid())};
  test::TempRoot root_;
  test::TcpListeners listeners_;
  test::TcpListeners listeners6_;
  std::string script_;
};

TEST_F(PacketFilterTest, UserRulesAndFixedAcceptsUnderBothDefaultPolicies) {
  ASSERT_TRUE(awaitLink()) << "the client never reached the listeners without a ruleset";

  firewall::FirewallConfigV2 cfg = firewall::defaultFirewallConfig();
  cfg.rules = {tcpRule("blk-mgmt", "block", 80), tcpRule("blk", "block", 8001),
               tcpRule("pass", "pass", 8002), tcpRule("rej", "reject", 8003)};

  const struct {
    std::string inputPolicy;
    std::map<int, std::string> want;
  } cases[] = {
      {"accept",
       {{80, "open"}, {8001, "timeout"}, {8002, "open"}, {8003, "refused"}, {8004, "open"}}},
      {"drop",
       {{80, "open"}, {8001, "timeout"}, {8002, "open"}, {8003, "refused"}, {8004, "timeout"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input policy " + c.inputPolicy);
    cfg.default_policy["input"] = c.inputPolicy;
    ASSERT_NO_FATAL_FAILURE(load(cfg));
    EXPECT_EQ(probe(), c.want) << script_;
  }
}

// nft refuses some forms of a flags match outright, which would keep every
// rule from loading; each form the compiler writes must load and test the
// flags it names.
TEST_F(PacketFilterTest, TcpFlagRulesLoadAndMatchTheirPackets) {
  ASSERT_TRUE(awaitLink()) << "the client never reached the listeners without a ruleset";
  const struct {
    const char* name;
    std::vector<std::string> flags;
    std::string want;  // what a connect to 8001 sees
  } cases[] = {
      {"one flag set: the SYN is dropped", {"syn"}, "timeout"},
      {"a set and a cleared flag: the SYN is dropped", {"syn", "!ack"}, "timeout"},
      {"one flag the SYN lacks", {"fin"}, "open"},
      {"only cleared flags the SYN carries", {"!syn"}, "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    firewall::FirewallConfigV2 cfg = firewall::defaultFirewallConfig();
    firewall::FirewallRuleV2 rule = tcpRule("flags", "block", 8001);
    rule.tcp_flags = c.flags;
    cfg.rules = {rule};
    ASSERT_NO_FATAL_FAILURE(load(cfg));
    const auto seen = probe();
    EXPECT_EQ(seen.at(8001), c.want) << script_;
    EXPECT_EQ(seen.at(8002), "open");
  }
}

// nft gives "ip dscp set" an IPv4 match of its own: a rule for both families
// with a DSCP rewrite must still act on IPv6.
TEST_F(PacketFilterTest, BothFamiliesBlockWithDscpRewriteDropsIPv6) {
  ASSERT_NO_FATAL_FAILURE(addIPv6());
  firewall::FirewallConfigV2 cfg = firewall::defaultFirewallConfig();
  firewall::FirewallRuleV2 rule = tcpRule("dscp", "block", 8001);
  rule.ip_version = "both";
  rule.set_dscp = "ef";
  cfg.rules = {rule};
  ASSERT_NO_FATAL_FAILURE(load(cfg));
  EXPECT_EQ(probe6(), "timeout") << script_;
  EXPECT_EQ(probe().at(8001), "timeout") << script_;
  EXPECT_EQ(probe().at(8002), "open");
}

// "Everyone except one IPv4 host" holds for every IPv6 source too.
TEST_F(PacketFilterTest, InvertedIPv4HostBlockDropsIPv6) {
  ASSERT_NO_FATAL_FAILURE(addIPv6());
  firewall::FirewallConfigV2 cfg = firewall::defaultFirewallConfig();
  firewall::FirewallRuleV2 rule = tcpRule("not-one", "block", 8001);
  rule.ip_version = "both";
  rule.source.kind = "host";
  rule.source.value = "192.0.2.99";
  rule.invert_source = true;
  cfg.rules = {rule};
  ASSERT_NO_FATAL_FAILURE(load(cfg));
  EXPECT_EQ(probe6(), "timeout") << script_;
  EXPECT_EQ(probe().at(8001), "timeout") << script_;
  EXPECT_EQ(probe().at(8002), "open");
}

// A pass limited to a zone never opens to others once the zone is gone.
TEST_F(PacketFilterTest, PassLimitedToAMissingZoneOpensNothing) {
  ASSERT_TRUE(awaitLink());
  firewall::FirewallConfigV2 cfg = firewall::defaultFirewallConfig();
  cfg.default_policy["input"] = "drop";
  firewall::FirewallRuleV2 rule = tcpRule("office-only", "pass", 8001);
  rule.source_zones = {"office"};
  rule.destination.kind = "this_firewall";
  cfg.rules = {rule};
  for (const bool zonePresent : {true, false}) {
    SCOPED_TRACE(zonePresent ? "zone present" : "zone missing");
    cfg.zones.clear();
    if (zonePresent) {
      objects::Zone z;
      z.name = "office";
      z.trust = "trusted";
      z.interfaces = {kFirewallIf};
      cfg.zones = {z};
    }
    ASSERT_NO_FATAL_FAILURE(load(cfg));
    EXPECT_EQ(probe().at(8001), zonePresent ? "open" : "timeout") << script_;
  }
}

// A tag set by a timed rule is set only inside its window: outside it, a
// pass keyed on the tag lets nothing through.
TEST_F(PacketFilterTest, TagOfATimedRuleIsNotSetOutsideItsWindow) {
  ASSERT_TRUE(awaitLink());
  // The window ends at "23:59", so a probe in a day's last minutes would
  // fall outside it: a run that starts then waits for the new day.
  ASSERT_TRUE(test::waitUntil(
      [] {
        const std::time_t t = std::time(nullptr);
        std::tm local{};
        localtime_r(&t, &local);
        return local.tm_hour != 23 || local.tm_min < 58;
      },
      std::chrono::minutes(3)));
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  firewall::FirewallConfigV2 cfg = firewall::defaultFirewallConfig();
  cfg.default_policy["input"] = "drop";
  firewall::FirewallRuleV2 tagger = tcpRule("tagger", "pass", 8001);
  tagger.quick = false;
  tagger.set_tag = "vip";
  tagger.schedule = "window";
  tagger.position = 1;
  firewall::FirewallRuleV2 keyed = tcpRule("keyed", "pass", 8001);
  keyed.match_tag = "vip";
  keyed.position = 2;
  cfg.rules = {tagger, keyed};
  for (const bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "inside the window" : "outside the window");
    objects::ScheduleWindow w;
    // Every day, or only the day three days from today.
    if (!inside) w.days = {(utc.tm_wday + 3) % 7};
    w.start_time = "00:00";
    w.end_time = "23:59";
    objects::Schedule s;
    s.id = "window";
    s.name = "window";
    s.windows = {w};
    cfg.schedules = {s};
    ASSERT_NO_FATAL_FAILURE(load(cfg));
    EXPECT_EQ(probe().at(8001), inside ? "open" : "timeout") << script_;
  }
}

}  // namespace
}  // namespace zyt
