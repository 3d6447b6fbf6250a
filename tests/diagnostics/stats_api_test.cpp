#include "diagnostics/api/stats_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "firewall/compiler/iface_resolver.h"
#include "model/config_store.h"
#include "firewall/compiler/render_report.h"
#include "firewall/compiler/render_ruleset.h"
#include "platform/json_value.h"
#include "platform/tools.h"
#include "support/api_call.h"
#include "support/firewall_builders.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/traffic.h"
#include "support/wait.h"

namespace zyt::diagnostics {
namespace {

using namespace std::chrono_literals;
using firewall::FirewallRuleV2;
using test::endpoint;
using test::enabledRule;

using test::kConfig;

json::Value parse(const std::string& text) {
  json::Value v;
  EXPECT_FALSE(json::parseWhole(text, v)) << text;
  return v;
}

std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  return keys;
}

// The entry of `list` about `id` (null when there is none).
json::Value entryFor(const json::Value& list, const std::string& id) {
  for (const json::Value& e : list) {
    if (e.value("rule_id", "") == id) return e;
  }
  return nullptr;
}

std::string configText(const firewall::FirewallConfigV2& cfg) {
  return R"({"firewall": )" + json::marshal(cfg) + "}\n";
}

test::Response getStats(bool signedIn = true) {
  return test::SignedInCaller().call("GET", "/api/firewall/stats", "", signedIn);
}

// nft is a stand-in here: its listings are whatever a case needs.
class StatsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    firewall::renderReportResetForTest();
    root.write("/etc/zyt/interfaces.conf", "LAN_IF=eth1\n");
    firewall::FirewallConfigV2 cfg = firewall::defaultFirewallConfig();
    cfg.zones = {test::zone("lan", {}, true), test::zone("wan", {"eth0"}, true),
                 test::zone("guest", {})};
    cfg.rules = {
        enabledRule("zoned", [](FirewallRuleV2& r) { r.source_zones = {"guest"}; }),
        enabledRule("hairpin",
                    [](FirewallRuleV2& r) {
                      r.action = "block";
                      r.source_zones = {"lan"};
                      r.destination = endpoint("iface_network", "eth1");
                    }),
        enabledRule("advised",
                    [](FirewallRuleV2& r) {
                      r.destination = endpoint("iface_address", "eth1");
                      r.destination_zones = {"wan"};
                    }),
        enabledRule("ssh", [](FirewallRuleV2& r) {
          r.protocol = "tcp";
          r.destination = endpoint("this_firewall");
          r.destination_port = firewall::PortSpec{.kind = "single", .port = 22};
        }),
    };
    root.write(kConfig, configText(cfg));
    stand.prependToPath();
  }
  void TearDown() override { firewall::renderReportResetForTest(); }

  test::TempRoot root;
  test::StandIns stand;
};

TEST_F(StatsApiTest, SessionFirst) {
  stand.add("nft", "", 1);
  const auto res = getStats(false);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "{\"error\":\"not authenticated\"}\n");
  EXPECT_TRUE(stand.calls("nft").empty());
}

TEST_F(StatsApiTest, NoTableLoadedYet) {
  stand.add("nft", "", 1, "Error: No such file or directory\n");
  const auto res = getStats();
  ASSERT_EQ(res.status, 200) << res.body;
  const json::Value body = parse(res.body);
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"match_advisories", "note", "render_refusals",
                                                    "shadows", "stats"}));
  EXPECT_EQ(body["note"], "zyt_user table not loaded yet \u2014 apply rules first");
  EXPECT_EQ(body["stats"], json::Value::array());
  EXPECT_EQ(body["shadows"], json::Value::array());
  EXPECT_EQ(entryFor(body["render_refusals"], "zoned")["state"], "not_loaded");
  EXPECT_EQ(entryFor(body["render_refusals"], "hairpin")["state"], "partial");
  EXPECT_EQ(entryFor(body["match_advisories"], "advised")["state"], "rendered");
  EXPECT_EQ(stand.calls("nft").size(), 3u);
}

TEST_F(StatsApiTest, ListedChainsMarkTheLoadStates) {
  // forward cannot be listed; input holds lines of "zoned" and "hairpin"
  // from an earlier apply, output a line of "ssh".
  const std::string input =
      R"({"nftables": [{"rule": {"chain": "input", "comment": "zoned old", "expr": []}},)"
      R"( {"rule": {"chain": "input", "comment": "hairpin", "expr": []}}]})";
  const std::string output =
      R"({"nftables": [{"rule": {"chain": "input", "comment": "ssh", "expr": []}}]})";
  stand.addScript("nft", "case \"$6\" in input) echo " + test::shellQuote(input) +
                             ";; output) echo " + test::shellQuote(output) + ";; *) exit 1;; esac");
  const auto res = getStats();
  ASSERT_EQ(res.status, 200) << res.body;
  const json::Value body = parse(res.body);
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"match_advisories", "order_shadows",
                                                    "render_refusals", "shadows", "stats"}));
  EXPECT_EQ(body["order_shadows"], json::Value::array());
  EXPECT_EQ(body["stats"].size(), 3u);
  EXPECT_EQ(body["stats"][0]["rule_id"], "zoned");
  EXPECT_EQ(entryFor(body["render_refusals"], "zoned")["state"], "pending_apply");
  EXPECT_EQ(entryFor(body["render_refusals"], "hairpin")["state"], "partial");
  EXPECT_TRUE(entryFor(body["render_refusals"], "advised").is_null());
  EXPECT_EQ(entryFor(body["match_advisories"], "advised")["state"], "rendered");
  // Only the rules the kernel holds get a counter note.
  ASSERT_EQ(body["shadows"].size(), 2u) << body["shadows"].dump();
  EXPECT_EQ(body["shadows"][0]["rule_id"], "hairpin");
  EXPECT_EQ(body["shadows"][1]["rule_id"], "ssh");
  EXPECT_EQ(body["shadows"][1]["severity"], "always");
}

TEST_F(StatsApiTest, AListingThatIsNotJSON) {
  stand.add("nft", "{\"nftables\": [");
  const auto res = getStats();
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"error\":\"parse nft json: unexpected end of JSON input\"}\n");
}

// The real kernel: a policy loaded by nft in the test's namespace, packets
// from a client namespace across a veth pair, and the route's counters held
// against nft's own listing of the same chains.
class StatsKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    if (!client.add(&why)) GTEST_SKIP() << "no named namespace for the client: " << why;
    ASSERT_TRUE(client.link("zfw0", std::string(kFirewallAddr) + "/24", "zcl0", "192.0.2.2/24",
                            &why))
        << why;
    root.write("/etc/zyt/interfaces.conf", "LAN_IF=zfw0\n");
    ASSERT_TRUE(listeners.open(kFirewallAddr, {kTcpPort}, &why)) << why;
    firewall::renderReportResetForTest();
  }
  void TearDown() override { firewall::renderReportResetForTest(); }

  void save(const firewall::FirewallConfigV2& cfg) { root.write(kConfig, configText(cfg)); }

  // Every rule line of the three chains as nft lists them: chain, comment,
  // packets, bytes.
  static std::vector<std::tuple<std::string, std::string, uint64_t, uint64_t>> kernelLines() {
    std::vector<std::tuple<std::string, std::string, uint64_t, uint64_t>> out;
    for (const char* chain : {"input", "forward", "output"}) {
      const RunResult r = tools::run("nft", {"-j", "list", "chain", "inet", "zyt_user", chain});
      EXPECT_FALSE(r.error) << r.err;
      const json::Value listing = parse(r.out);
      for (const json::Value& o : listing["nftables"]) {
        if (!o.contains("rule")) continue;
        const json::Value& rule = o["rule"];
        uint64_t packets = 0, bytes = 0;
        for (const json::Value& e : rule["expr"]) {
          if (e.contains("counter") && e["counter"].is_object()) {
            packets = e["counter"]["packets"].get<uint64_t>();
            bytes = e["counter"]["bytes"].get<uint64_t>();
          }
        }
        out.emplace_back(rule["chain"], rule.value("comment", ""), packets, bytes);
      }
    }
    return out;
  }

  static std::vector<std::tuple<std::string, std::string, uint64_t, uint64_t>> routeLines(
      const json::Value& body) {
    std::vector<std::tuple<std::string, std::string, uint64_t, uint64_t>> out;
    for (const json::Value& st : body["stats"]) {
      out.emplace_back(st["chain"], st.value("rule_comment", ""), st["packets"].get<uint64_t>(),
                       st["bytes"].get<uint64_t>());
    }
    return out;
  }

  // A reply taken while the kernel's listing stood still on both sides of it.
  json::Value stableStats() {
    json::Value body;
    const bool still = test::waitUntil([&] {
      const auto before = kernelLines();
      const auto res = getStats();
      EXPECT_EQ(res.status, 200) << res.body;
      body = parse(res.body);
      if (kernelLines() != before) return false;
      EXPECT_EQ(routeLines(body), before);
      return true;
    });
    if (!still) {
      ADD_FAILURE() << "the counters never stood still";
      return nullptr;
    }
    return body;
  }

  static constexpr const char* kFirewallAddr = "192.0.2.1";
  static constexpr int kTcpPort = 8002;
  static constexpr int kUdpPort = 8005;

  test::ClientNetns client{"zyt-stats-" + std::to_string(::getpid())};
  test::TempRoot root;
  test::TcpListeners listeners;
};

TEST_F(StatsKernelTest, CountersMatchTheKernelPerRuleLine) {
  // The link carries traffic only a moment after both ends come up.
  ASSERT_TRUE(test::waitUntil(
      [&] { return test::connectFrom(client.path(), kFirewallAddr, {kTcpPort})[kTcpPort] == "open"; }))
      << "the client never got through";

  firewall::FirewallConfigV2 cfg = firewall::defaultFirewallConfig();
  cfg.zones = {test::zone("guest", {})};
  auto port = [](FirewallRuleV2& r, const char* proto, int64_t p) {
    r.ip_version = "ipv4";
    r.protocol = proto;
    r.destination_port = firewall::PortSpec{.kind = "single", .port = p};
  };
  cfg.rules = {
      enabledRule("tcp_pass", [&](FirewallRuleV2& r) { port(r, "tcp", kTcpPort); }),
      enabledRule("udp_block",
                  [&](FirewallRuleV2& r) {
                    r.action = "block";
                    port(r, "udp", kUdpPort);
                    r.description = "no udp";
                    // Spares another host: its guard counts what it spares.
                    r.exclude_destination = endpoint("host", "192.0.2.250");
                  }),
      // Its zone has no interfaces: nothing of it is loaded, its exclusion's
      // guard included.
      enabledRule("guard_only",
                  [](FirewallRuleV2& r) {
                    r.ip_version = "ipv4";
                    r.source_zones = {"guest"};
                    r.exclude_source = endpoint("host", "192.0.2.99");
                  }),
      enabledRule("absent", [](FirewallRuleV2& r) { r.destination_zones = {"guest"}; }),
  };
  save(cfg);
  const std::string script = firewall::renderFirewallNftV2(firewall::LiveIfaceResolver{}, cfg);
  const RunResult load = tools::run("nft", {"-f", "-"}, {.stdinData = script});
  ASSERT_FALSE(load.error) << load.err << "\n" << script;

  ASSERT_EQ(test::connectFrom(client.path(), kFirewallAddr, {kTcpPort})[kTcpPort], "open");
  ASSERT_EQ(test::sendUdpFrom(client.path(), kFirewallAddr, kUdpPort, 3, 100), "");

  const json::Value body = stableStats();
  ASSERT_FALSE(body.is_null());
  EXPECT_FALSE(body.contains("note"));

  auto linesOf = [&](const std::string& key, const std::string& id) {
    std::vector<json::Value> out;
    for (const json::Value& st : body["stats"]) {
      if (st.value(key, "") == id) out.push_back(st);
    }
    return out;
  };
  // One SYN reaches the pass rule, the rest of the connection is established
  // traffic; all three datagrams meet the block rule, 20 + 8 + 100 bytes each.
  const auto tcp = linesOf("rule_id", "tcp_pass");
  ASSERT_EQ(tcp.size(), 2u);
  EXPECT_EQ(tcp[0]["chain"], "input");
  EXPECT_EQ(tcp[0]["packets"], 1);
  EXPECT_EQ(tcp[1]["chain"], "forward");
  EXPECT_EQ(tcp[1]["packets"], 0);
  const auto udp = linesOf("rule_id", "udp_block");
  ASSERT_EQ(udp.size(), 2u);
  EXPECT_EQ(udp[0]["rule_comment"], "udp_block no udp");
  EXPECT_EQ(udp[0]["packets"], 3);
  EXPECT_EQ(udp[0]["bytes"], 3 * 128);

  EXPECT_TRUE(linesOf("rule_id", "guard_only").empty());
  EXPECT_TRUE(linesOf("exclusion_rule_id", "guard_only").empty());
  const auto guards = linesOf("exclusion_rule_id", "udp_block");
  ASSERT_EQ(guards.size(), 2u);  // input and forward
  for (const json::Value& g : guards) {
    EXPECT_EQ(g["exclusion"], "destination");
    EXPECT_EQ(g["packets"], 0);
  }
  EXPECT_TRUE(linesOf("rule_id", "absent").empty());

  for (const char* id : {"guard_only", "absent"}) {
    const json::Value r = entryFor(body["render_refusals"], id);
    ASSERT_FALSE(r.is_null()) << id;
    EXPECT_EQ(r["state"], "not_loaded") << id;
  }
  EXPECT_EQ(entryFor(body["render_refusals"], "guard_only")["field"], "source zone \"guest\"");
  EXPECT_EQ(entryFor(body["render_refusals"], "absent")["field"], "destination zone \"guest\"");
  EXPECT_TRUE(entryFor(body["shadows"], "guard_only").is_null());
  EXPECT_EQ(entryFor(body["shadows"], "tcp_pass")["severity"], "partial");
  EXPECT_EQ(entryFor(body["shadows"], "udp_block")["severity"], "partial");
  EXPECT_EQ(body["order_shadows"], json::Value::array());

  // Saved but not applied: the loaded lines are from the earlier apply.
  cfg.rules[0].source_zones = {"guest"};
  save(cfg);
  const json::Value pending = stableStats();
  ASSERT_FALSE(pending.is_null());
  EXPECT_EQ(entryFor(pending["render_refusals"], "tcp_pass")["state"], "pending_apply");
  EXPECT_EQ(entryFor(pending["render_refusals"], "absent")["state"], "not_loaded");
}

}  // namespace
}  // namespace zyt::diagnostics
