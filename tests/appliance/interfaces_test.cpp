#include "appliance/interfaces.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "model/applied_policy.h"
#include "model/config_store.h"
#include "objects/zones.h"
#include "platform/files.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "platform/process.h"
#include "platform/tools.h"
#include "support/api_call.h"
#include "support/firewall_builders.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/traffic.h"

namespace zyt::appliance {
namespace {

using test::FreshSysfs;

TEST(InterfaceTexts, RatesSpeedsAndDuplex) {
  struct Case {
    uint64_t before, after;
    const char* want;
  } cases[] = {{0, 0, "0 bps"},           {0, 24, "960 bps"},           {0, 25, "1 Kbps"},
               {0, 3750000, "150 Mbps"},  {0, 37500000, "1.50 Gbps"},   {100, 50, "0 bps"}};
  for (const Case& c : cases) EXPECT_EQ(formatDataRate(c.before, c.after), c.want) << c.after;

  test::TempRoot root;
  for (auto [speed, want] : {std::pair{"10000", "10 Gbps"}, {"2500", "2 Gbps"}, {"100", "100 Mbps"},
                             {"-1", "-"}, {"", "-"}, {"fast", "fast Mbps"}}) {
    root.write("/sys/class/net/e0/speed", std::string(speed) + "\n");
    EXPECT_EQ(ifSpeed("e0"), want) << speed;
  }
  EXPECT_EQ(ifSpeed("missing"), "-");
  root.write("/sys/class/net/e0/duplex", "full\n");
  EXPECT_EQ(ifDuplex("e0"), "Full Duplex");
  root.write("/sys/class/net/e0/duplex", "half");
  EXPECT_EQ(ifDuplex("e0"), "Half Duplex");
  EXPECT_EQ(ifDuplex("missing"), "-");
}

// The interface names each rule whose comment starts with `id` matches
// with iifname in the loaded user table, as nft reports them.
std::vector<std::vector<std::string>> loadedIifnames(const std::string& id) {
  const RunResult r = tools::run("nft", {"-j", "list", "table", "inet", "zyt_user"});
  EXPECT_FALSE(r.error) << r.err;
  std::vector<std::vector<std::string>> out;
  const auto doc = json::Value::parse(r.out, nullptr, false);
  if (!doc.is_object() || !doc["nftables"].is_array()) return out;
  for (const auto& item : doc["nftables"]) {
    if (!item.contains("rule")) continue;
    const auto& rule = item["rule"];
    if (!rule.value("comment", "").starts_with(id)) continue;
    for (const auto& e : rule["expr"]) {
      if (!e.contains("match") || e["match"]["left"] != test::parseJson(R"({"meta":{"key":"iifname"}})"))
        continue;
      const auto& right = e["match"]["right"];
      std::vector<std::string> names;
      if (right.is_string()) names.push_back(right.get<std::string>());
      if (right.is_object() && right["set"].is_array())
        for (const auto& n : right["set"]) names.push_back(n.get<std::string>());
      out.push_back(names);
    }
  }
  return out;
}

TEST(InterfaceTexts, TheDashboardsSystemStatus) {
  IfaceRow up, down;
  up.status = "up";
  down.status = "down";
  EXPECT_EQ(overallSystemStatus({}), "warning");
  EXPECT_EQ(overallSystemStatus({down, down}), "critical");
  EXPECT_EQ(overallSystemStatus({down, up}), "healthy");
  EXPECT_EQ(systemStatusNote("healthy"), "All systems operational");
  EXPECT_EQ(systemStatusNote("warning"), "No interface information");
  EXPECT_EQ(systemStatusNote("critical"), "No network interface is up");
}

TEST(InterfacesLive, RealLinksAndCounters) {
  std::string why;
  if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  test::TempRoot root;
  FreshSysfs sysfs(root.path("/sys"));
  if (!sysfs.mount(&why)) GTEST_SKIP() << why;
  test::ClientNetns peer("zyt-ifl-" + std::to_string(::getpid()));
  ASSERT_TRUE(peer.add(&why)) << why;
  ASSERT_TRUE(peer.link("vbusy", "198.51.100.1/24", "vpeer", "198.51.100.2/24", &why)) << why;
  ASSERT_FALSE(test::runTool({"ip", "link", "add", "vidle", "type", "veth", "peer", "name", "vidle1"}).error);
  root.write("/etc/zyt/config.json", R"({"interfaces":{"vbusy":{"role":"lan","label":"Uplink"}}})");
  const RunResult link = test::runTool({"ip", "-j", "link", "show", "vbusy"});
  ASSERT_FALSE(link.error) << test::describe(link);
  const std::string mac = test::parseJson(link.out)[0]["address"].get<std::string>();

  // Datagrams from the peer keep vbusy's counters moving while rows are read.
  std::atomic<bool> stop{false};
  std::string sendErr;
  std::thread sender([&] {
    while (!stop && sendErr.empty()) sendErr = test::sendUdpFrom(peer.path(), "198.51.100.1", 9, 20, 1000);
  });
  const json::Slice<IfaceRow> dash = readInterfaces();
  const auto listing = test::parseJson(test::SignedInCaller().call("GET", "/api/interfaces").body);
  const std::string busyRate = ifDataRate("vbusy");
  stop = true;
  sender.join();
  ASSERT_EQ(sendErr, "");

  ASSERT_EQ(dash.size(), 3u);  // vbusy and the idle pair; never lo
  EXPECT_EQ(dash[0].name, "Uplink");
  EXPECT_EQ(dash[0].status, "up");
  EXPECT_EQ(dash[0].mac, mac);
  EXPECT_EQ(dash[0].addr, "198.51.100.1/24");
  EXPECT_EQ(dash[0].speed, "10 Gbps");
  EXPECT_EQ(dash[0].protocol, "Full Duplex");
  EXPECT_NE(dash[0].data, "0 bps");
  EXPECT_TRUE(dash[0].data.ends_with("bps")) << dash[0].data;
  EXPECT_NE(busyRate, "0 bps");
  // A link that is down has no speed or duplex, and nothing moves on it.
  ASSERT_TRUE(dash[1].name == "vidle" || dash[1].name == "vidle1") << dash[1].name;
  EXPECT_EQ(dash[1].status, "down");
  EXPECT_EQ(dash[1].speed, "-");
  EXPECT_EQ(dash[1].protocol, "-");
  EXPECT_EQ(dash[1].data, "0 bps");
  EXPECT_EQ(ifDataRate(dash[1].name), "0 bps");

  const auto& rows = listing["interfaces"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["name"], "vbusy");
  EXPECT_EQ(rows[0]["label"], "Uplink");
  EXPECT_EQ(rows[0]["carrier"], true);
  EXPECT_EQ(rows[0]["mac"], mac);
  EXPECT_NE(rows[0]["data"], "0 bps");
  EXPECT_EQ(rows[1]["carrier"], false);
  EXPECT_EQ(rows[1]["status"], "down");
  EXPECT_EQ(rows[1]["role"], "unassigned");
}

class InterfacesApi : public ::testing::Test {
 protected:
  void SetUp() override {
    progs.add("ip", R"([{"ifname":"lo","operstate":"UNKNOWN","addr_info":[{"local":"127.0.0.1","prefixlen":8}]},
      {"ifname":"eth0","operstate":"UP","addr_info":[{"local":"172.30.30.1","prefixlen":24},{"local":"fe80::1","prefixlen":64}]},
      {"ifname":"eth1","operstate":"DOWN"},{"ifname":"eth2","operstate":"UNKNOWN"},
      {"ifname":"eth3","operstate":"LOWERLAYERDOWN"}])");
    progs.prependToPath();
    root.write("/sys/class/net/eth0/address", "aa:bb:cc:dd:ee:00\n");
    root.write("/sys/class/net/eth2/carrier", "1\n");
    root.write("/sys/class/net/eth0/statistics/rx_bytes", "5\n");
    root.write("/etc/zyt/config.json", kConfig);
  }
  static constexpr const char* kConfig =
      R"({"interfaces":{"eth0":{"role":"lan","label":""},"eth1":{"role":"","label":"Spare","description":"d"},)"
      R"("eth3":{"role":"unassigned","label":"Three"},"ghost":{"role":"wan"}},"other":{"k":1}})";
  test::TempRoot root;
  test::StandIns progs;
  test::SignedInCaller api;
};

TEST_F(InterfacesApi, ListingsJoinLiveStateAndRoles) {
  const auto res = api.call("GET", "/api/interfaces");
  ASSERT_EQ(res.status, 200);
  const auto doc = test::parseJson(res.body);
  EXPECT_EQ(doc["valid_roles"],
            test::parseJson(R"(["wan","lan","dmz","opt1","opt2","unassigned"])"));
  const auto& rows = doc["interfaces"];
  ASSERT_EQ(rows.size(), 4u);  // no "lo", no "ghost"
  EXPECT_EQ(rows[0], test::parseJson(R"({"name":"eth0","role":"lan","label":"","description":"",
      "status":"up","carrier":false,"mac":"aa:bb:cc:dd:ee:00","addr":"172.30.30.1/24","speed":"-",
      "duplex":"-","data":"0 bps"})"));
  EXPECT_EQ(rows[1]["role"], "unassigned");
  EXPECT_EQ(rows[1]["label"], "eth1");
  EXPECT_EQ(rows[1]["description"], "d");
  EXPECT_EQ(rows[1]["status"], "down");
  EXPECT_EQ(rows[1]["addr"], "");
  EXPECT_EQ(rows[2]["status"], "up");  // carrier
  EXPECT_EQ(rows[3]["role"], "unassigned");
  EXPECT_EQ(rows[3]["label"], "Three");
  EXPECT_EQ(rows[3]["status"], "lowerlayerdown");

  const json::Slice<IfaceRow> dash = readInterfaces();
  ASSERT_EQ(dash.size(), 4u);
  EXPECT_EQ(dash[0].name, "eth0");  // no label: its own name
  EXPECT_EQ(dash[0].mac, "aa:bb:cc:dd:ee:00");
  EXPECT_EQ(dash[1].name, "Spare");
  EXPECT_EQ(dash[2].status, "unknown");

  progs.add("ip", "{}");
  EXPECT_EQ(api.call("GET", "/api/interfaces").body,
            R"({"interfaces":null,"valid_roles":["wan","lan","dmz","opt1","opt2","unassigned"]})" "\n");
  EXPECT_EQ(api.call("POST", "/api/interfaces").status, 405);
}

TEST_F(InterfacesApi, RefusalsChangeNothing) {
  progs.add("nft", "", 1);
  const std::string before = root.read("/etc/zyt/config.json");
  test::expectRefusals(
      api,
      {
          {"not an object", "PUT", "/api/interfaces", "[1]", 400, "invalid body"},
          {"bad entry", "PUT", "/api/interfaces", R"({"interfaces":{"a":"x"}})", 400, "invalid body"},
          {"empty role", "PUT", "/api/interfaces", R"({"interfaces":{"eth0":{"role":""}}})", 400,
           "invalid role for eth0: "},
          {"unknown role", "PUT", "/api/interfaces", R"({"interfaces":{"eth0":{"role":"vpn"}}})", 400,
           "invalid role for eth0: vpn"},
          {"bad name", "PUT", "/api/interfaces", R"({"interfaces":{"a\" }":{"role":"lan"}}})", 400,
           "invalid interface name: \"a\\\" }\""},
          {"long label", "PUT", "/api/interfaces",
           R"({"interfaces":{"eth0":{"role":"lan","label":"€€€€€€€€€€€"}}})", 400,
           "label too long for eth0"},
          {"signed out", "PUT", "/api/interfaces", "{}", 401, "not authenticated", false},
      },
      [&] { EXPECT_EQ(root.read("/etc/zyt/config.json"), before); });
  EXPECT_TRUE(progs.calls("nft").empty());
}

TEST_F(InterfacesApi, SaveStoresRolesReconcilesZonesAndReapplies) {
  std::string why;
  if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  progs.add("ip", R"([{"ifname":"v0","operstate":"UP"}])");
  progs.add("unbound-control", "");
  progs.add("unbound-checkconf", "");
  ASSERT_FALSE(mkdirAll(root.path("/tmp"), 01777));
  root.write("/etc/zyt/config.json", R"({"firewall":{"version":2},"other":{"k":1}})");
  ASSERT_FALSE(objects::seedBuiltinZones());
  firewall::FirewallConfigV2 cfg = firewall::readFirewallConfigV2();
  cfg.rules.push_back(test::enabledRule("from-lan", [](firewall::FirewallRuleV2& r) {
    r.protocol = "tcp";
    r.destination_port = test::single(8080);
    r.source_zones = {"lan"};
  }));
  ASSERT_FALSE(firewall::writeFirewallConfigV2(cfg));
  // The rule was applied: a role change refreshes what its zone holds.
  firewall::AppliedPolicy applied;
  firewall::takePolicyOf(cfg, applied);
  root.write(std::string(firewall::kAppliedPolicyFile), json::marshal(applied));

  const std::string label32(32, 'x');
  const auto res = api.call("PUT", "/api/interfaces",
                            R"({"interfaces":{"v0":{"role":"lan","label":")" + label32 +
                                R"("},"v9":{"role":"dmz"}}})");
  ASSERT_EQ(res.status, 200) << res.body;
  const auto doc = test::parseJson(res.body);
  EXPECT_EQ(doc["saved"], 2);
  EXPECT_EQ(doc["note"], "Saved. Built-in zones reconciled to interface roles and firewall re-applied.");
  EXPECT_EQ(doc["interfaces"][0]["label"], label32);

  const auto stored = test::parseJson(root.read("/etc/zyt/config.json"));
  EXPECT_EQ(stored["other"]["k"], 1);
  EXPECT_EQ(stored["interfaces"]["v9"]["role"], "dmz");
  std::map<std::string, std::vector<std::string>> zones;
  for (const auto& z : firewall::readFirewallConfigV2().zones) zones[z.name] = z.interfaces;
  EXPECT_EQ(zones["lan"], std::vector<std::string>{"v0"});
  EXPECT_EQ(zones["dmz"], std::vector<std::string>{"v9"});
  // The re-apply loaded the user table with the zone's new members.
  using Sets = std::vector<std::vector<std::string>>;
  EXPECT_EQ(loadedIifnames("from-lan"), (Sets{{"v0"}}));

  ASSERT_EQ(api.call("PUT", "/api/interfaces",
                     R"({"interfaces":{"v0":{"role":"lan"},"v1":{"role":"lan"}}})").status, 200);
  EXPECT_EQ(loadedIifnames("from-lan"), (Sets{{"v0", "v1"}}));

  // An empty body clears every stored role.
  ASSERT_EQ(api.call("PUT", "/api/interfaces", "{}").status, 200);
  EXPECT_TRUE(test::parseJson(root.read("/etc/zyt/config.json"))["interfaces"].is_null());
  for (const auto& z : firewall::readFirewallConfigV2().zones) {
    if (z.name == "lan") {
      EXPECT_TRUE(z.interfaces.empty());
    }
  }
  // A zone without members renders nothing rather than every interface.
  EXPECT_TRUE(loadedIifnames("from-lan").empty());

  // A re-apply that loads nothing is not reported as made.
  test::StandIns broken;
  broken.add("nft", "", 1, "Error: boom\n");
  broken.prependToPath();
  const auto failed = test::parseJson(
      api.call("PUT", "/api/interfaces", R"({"interfaces":{"v0":{"role":"lan"}}})").body);
  EXPECT_EQ(failed["note"], "Saved. The zones or the firewall did not follow the roles; see warnings.");
  ASSERT_EQ(failed["warnings"].size(), 1u) << failed.dump();
  EXPECT_EQ(failed["warnings"][0]["step"], "firewall re-apply");
}

}  // namespace
}  // namespace zyt::appliance
