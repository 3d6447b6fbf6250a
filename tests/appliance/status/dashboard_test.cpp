#include "appliance/api/dashboard_api.h"

#include <gtest/gtest.h>

#include "appliance/status/host.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "platform/text.h"
#include "platform/process.h"
#include "support/api_call.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::appliance {
namespace {

class SystemBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    setHost({.hostname = [] { return std::string("fw-east"); }});
    progs.add("df", "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                    "/dev/sda1 100 42 58 42% /\n");
    progs.prependToPath();
    root.write("/proc/uptime", "93784.5 10.0\n");
    root.write("/proc/meminfo", "MemTotal:  1000 kB\nMemFree: 1 kB\nMemAvailable: 250 kB\n");
    root.write("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  }
  void TearDown() override { setHost(systemHost()); }
  test::TempRoot root;
  test::StandIns progs;
};

TEST_F(SystemBlock, FieldsAndFallbacks) {
  root.write("/proc/cpuinfo", "processor: 0\nmodel name\t: Intel(R) Xeon(R)  CPU E3-1220 (TM)\n");
  root.write("/sys/class/dmi/id/product_name", "To Be Filled By O.E.M.\n");
  root.write("/sys/class/dmi/id/board_name", "Board X\n");
  SystemInfo s = readSystemInfo();
  EXPECT_EQ(s.hostname, "FW-EAST");
  EXPECT_EQ(s.hostname_raw, "fw-east");
  EXPECT_EQ(s.model, "Intel Xeon CPU E3-1220");  // the board name is not consulted
  EXPECT_EQ(s.firmware, "Kernel 6.1.0-18-amd64");
  EXPECT_EQ(s.uptime, "1d 2h 3m");
  EXPECT_DOUBLE_EQ(s.mem_pct, 75);
  EXPECT_DOUBLE_EQ(s.disk_pct, 42);

  root.write("/etc/zyt/config.json", R"({"system":{"appliance_name":"  Edge-1 "}})");
  root.write("/sys/class/dmi/id/bios_version", " 1.2.3 \n");
  s = readSystemInfo();
  EXPECT_EQ(s.model, "Edge-1");
  EXPECT_EQ(s.firmware, "1.2.3");

  root.write("/etc/zyt/config.json", "{}");
  root.write("/proc/cpuinfo", "");
  EXPECT_EQ(readSystemInfo().model, "Generic amd64");
  root.write("/proc/meminfo", "MemTotal: 1000 kB\n");
  EXPECT_EQ(readMemPct(), 100);
  progs.add("df", "", 1);
  EXPECT_EQ(readDiskPct(), 0);
}

TEST(DashboardParts, SecurityStatusAndLatency) {
  Security s = buildSecurity(3, 1, 0);
  EXPECT_EQ(s.total, 4);
  ASSERT_EQ(s.categories.size(), 4u);
  EXPECT_EQ(s.categories[0].pct, 75);
  EXPECT_EQ(s.categories[1].pct, 25);
  EXPECT_EQ(s.categories[3].name, "IPS Alerts (n/a)");
  for (const auto& c : buildSecurity(0, 0, 0).categories) EXPECT_EQ(c.pct, 0);

  IfaceRow up, down;
  up.status = "up";
  down.status = "down";
  EXPECT_EQ(overallSystemStatus({}), "warning");
  EXPECT_EQ(overallSystemStatus({down, down}), "critical");
  EXPECT_EQ(overallSystemStatus({down, up}), "healthy");
  EXPECT_EQ(systemStatusNote("healthy"), "All systems operational");
  EXPECT_EQ(systemStatusNote("warning"), "No interface information");
  EXPECT_EQ(systemStatusNote("critical"), "No network interface is up");

  EXPECT_EQ(pingLatencyMS("rtt min/avg/max/mdev = 0.4/0.5/0.6/0.0 ms\n"), 1);
  EXPECT_EQ(pingLatencyMS("rtt min/avg/max/mdev = 0.4/0.49/0.6/0.0 ms\n"), 0);
  EXPECT_EQ(pingLatencyMS("no summary\n"), 0);
}

TEST_F(SystemBlock, DashboardRoute) {
  progs.add("nft", R"({"nftables":[{"rule":{"expr":[{"counter":{"packets":3}}]}}]})");
  progs.addScript("journalctl", "case \"$*\" in *'24 hours'*) echo 'Failed password' ;; esac\n");
  progs.add("fail2ban-client", "", 1);
  progs.add("conntrack", "", 1);
  progs.add("ip", R"([{"ifname":"lo","operstate":"UNKNOWN"},{"ifname":"eth0","operstate":"DOWN"}])");
  const test::SignedInCaller api;
  EXPECT_EQ(api.call("GET", "/api/dashboard", "", false).status, 401);
  const auto res = api.call("GET", "/api/dashboard");
  ASSERT_EQ(res.status, 200);
  const auto d = test::parseJson(res.body);
  EXPECT_EQ(d["kpis"]["system_status"], "critical");
  EXPECT_EQ(d["kpis"]["system_status_note"], "No network interface is up");
  EXPECT_EQ(d["kpis"]["blocked_threats"], 4);
  EXPECT_EQ(d["kpis"]["sessions_delta_pct"], 0);
  EXPECT_EQ(d["security"]["total"], 4);
  EXPECT_EQ(d["traffic"].size(), 1u);
  EXPECT_EQ(d["interfaces"].size(), 1u);
  EXPECT_EQ(d["interfaces"][0]["name"], "eth0");
  EXPECT_EQ(d["alerts"][0]["id"], "no-alerts");
  EXPECT_EQ(d["system"]["hostname"], "FW-EAST");
  EXPECT_EQ(d["top_apps"][0], test::parseJson(R"({"app":"HTTPS","pct":38.2})"));
  EXPECT_EQ(d["geo"][5]["country"], "GB");
  EXPECT_EQ(d["sources"]["geo"], "demo (needs GeoIP + flow capture)");
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kpis", "traffic", "security", "system", "interfaces",
                                            "alerts", "top_apps", "geo", "sources"}));

  progs.add("ip", "", 1);
  const auto none = test::parseJson(api.call("GET", "/api/dashboard").body);
  EXPECT_TRUE(none["interfaces"].is_null());
  EXPECT_EQ(none["kpis"]["system_status"], "warning");
}

TEST_F(SystemBlock, StateFiles) {
  const test::SignedInCaller api;
  EXPECT_EQ(api.call("GET", "/api/dashboard/geo").body,
            R"({"updated":0,"countries":[],"hint":"First geo sample pending. Updates every 30 seconds."})"
            "\n");
  root.write("/var/lib/zyt/ndpi-state.json", "[1]");
  EXPECT_EQ(api.call("GET", "/api/dashboard/top-apps").body, test::errorReply("bad state file"));
  root.write("/var/lib/zyt/ndpi-state.json", R"({"updated":"x","apps":[1]})");
  EXPECT_EQ(api.call("GET", "/api/dashboard/top-apps").body, R"({"apps":[1],"updated":"x"})" "\n");
  root.write("/var/lib/zyt/geo-state.json", R"({"updated":4102444800.7})");
  const auto g = test::parseJson(api.call("GET", "/api/dashboard/geo").body);
  EXPECT_LT(g["age_seconds"].get<int64_t>(), 0);  // in the future
}

// Two default routes across a veth pair: one gateway answers, one does not.
TEST(Gateways, RealPing) {
  std::string why;
  if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  auto sh = [](const std::string& cmd) {
    RunOptions o;
    o.argv = {"sh", "-c", cmd};
    return runProcess(o);
  };
  const auto r = sh(
      "set -e; ip netns add zgw$$ 2>/dev/null || true; "
      "ip link add gw0 type veth peer name gw1; ip link set gw1 netns zgw$$; "
      "ip addr add 192.0.2.2/24 dev gw0; ip link set gw0 up; "
      "ip netns exec zgw$$ ip addr add 192.0.2.1/24 dev gw1; ip netns exec zgw$$ ip link set gw1 up; "
      "ip netns exec zgw$$ ip link set lo up; "
      "ip route add default via 192.0.2.1 dev gw0; "
      "ip route add default via 192.0.2.9 dev gw0 metric 50; echo zgw$$");
  if (r.error) GTEST_SKIP() << "cannot build the pair: " << r.out << r.err;
  const std::string ns(text::trimSpace(r.out));
  const test::SignedInCaller api;
  const auto doc = test::parseJson(api.call("GET", "/api/dashboard/gateways").body);
  (void)sh("ip netns del " + ns);
  ASSERT_EQ(doc["gateways"].size(), 2u) << doc.dump();
  EXPECT_EQ(doc["gateways"][0]["name"], "GW1");
  EXPECT_EQ(doc["gateways"][0]["ip"], "192.0.2.1");
  EXPECT_EQ(doc["gateways"][0]["interface"], "gw0");
  EXPECT_EQ(doc["gateways"][0]["reachable"], true);
  EXPECT_EQ(doc["gateways"][1]["name"], "GW2");
  EXPECT_EQ(doc["gateways"][1]["reachable"], false);
  EXPECT_EQ(doc["gateways"][1]["latency_ms"], 0);
}

}  // namespace
}  // namespace zyt::appliance
