// The security operations dashboard over stand-ins for the engine's control
// tools and systemd, fixture logs read by the real grep, and an event log.
#include "inspection/ops_dashboard.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "inspection/ips_fixture.h"
#include "inspection/threat_outputs.h"
#include "model/config_store.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "support/api_call.h"
#include "support/netns.h"
#include "support/traffic.h"
#include "support/wait.h"

namespace zyt::inspection {
namespace {

std::string alertLine(int i, const std::string& sig, const std::string& extra = "") {
  return fmt::format(
      R"({{"timestamp":"t{}","event_type":"alert","src_ip":"10.0.0.{}","dest_ip":"198.51.100.{}",)"
      R"("alert":{{"action":"allowed","signature":"{}","signature_id":{}}}{}}})",
      i, i, i % 3, sig, 1000 + i, extra);
}

class OpsDashboardTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    const std::string state = test::shellQuote(root.path("/state"));
    ASSERT_FALSE(mkdirAll(root.path("/state"), 0755));
    tools.addScript("systemctl",
                    "case \"$1\" in is-active) [ -f " + state + "/\"$2\" ] && exec cat " + state +
                        "/\"$2\"; echo inactive; exit 3;; show) [ \"$4\" = NRestarts ] && "
                        "exec cat " +
                        state + "/restarts; echo 77;; esac");
    tools.add("ps", "30\n");
    tools.add("suricatasc",
              R"({"return":"OK","message":{"ips":{"accepted":1234.9,"blocked":56}}})");
    setUnit("restarts", "0");
    recordNft();  // the flood and threat tables are read, never the host's
  }
  void setUnit(const std::string& name, const std::string& state) const {
    root.write("/state/" + name, state + "\n");
  }
  std::string ipsStatus(bool enabled, const std::string& mode) const {
    writeConfig(fmt::format(R"({{"version": 2, "ips": {{"enabled": {}, "mode": "{}"}}}})",
                            enabled ? "true" : "false", mode));
    return buildOpsDashboard(firewall::readFirewallConfigV2()).layers.at(0).status;
  }
  test::SignedInCaller api;
};

TEST_F(OpsDashboardTest, IpsStatus) {
  setUnit("suricata", "active");
  EXPECT_EQ(ipsStatus(true, "ids"), "active (IDS — alert only, not blocking)");
  EXPECT_EQ(ipsStatus(true, "ips"), "active");
  EXPECT_EQ(ipsStatus(false, "ids"), "active");
  setUnit("restarts", "3");
  EXPECT_EQ(ipsStatus(true, "ids"), "crash-looping");
  setUnit("restarts", "0");
  ASSERT_FALSE(removeFile(root.path("/state/suricata")));
  EXPECT_EQ(ipsStatus(true, "ids"), "inactive");
}

TEST_F(OpsDashboardTest, LayersAlertsAndTopHosts) {
  writeConfig(
      R"({"version": 2, "ssl_inspect": {"enabled": true}, "inspection": {"antivirus": {"enabled": false}}})");
  setUnit("squid", "active");
  root.write("/var/log/squid/access.log",
             "1 TCP_TUNNEL/200\n2 TCP_TUNNEL/200\n3 TCP_TUNNEL/200\n4 TCP_TUNNEL/200\n"
             "5 TCP_TUNNEL/200\n6 TAG_NONE/200\n7 bumped\n8 TCP_DENIED/403\n9 TCP_MISS/200\n");
  root.write("/var/log/c-icap/server.log", "VIRUS FOUND x\nclean\nfile infected\n");

  std::string eve;
  for (int i = 1; i <= 25; ++i) eve += alertLine(i, "ET sig " + std::to_string(i)) + "\n";
  eve += alertLine(40, "SURICATA STREAM bad") + "\n" + alertLine(41, "x Applayer y") + "\n";
  eve += alertLine(42, "web", R"(,"http":{"hostname":"bad.example"})") + "\n";
  eve += R"({"event_type":"flow","dest_ip":"198.51.100.0"})"
         "\nnot json\n";
  root.write(kEveJsonLog, eve);

  const auto res = api.call("GET", "/api/firewall/ops-dashboard");
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value d;
  ASSERT_FALSE(json::parseWhole(res.body, d));
  EXPECT_EQ(res.body.rfind("{\"generated_at\":", 0), 0u) << res.body;
  ASSERT_EQ(d["layers"].size(), 7u);
  const json::Value& ips = d["layers"][0];
  EXPECT_EQ(ips["total"], 1234);
  EXPECT_EQ(ips["blocked_today"], 56);
  EXPECT_FALSE(ips.contains("note"));
  const json::Value& av = d["layers"][1];
  EXPECT_EQ(av["enabled"], true);
  EXPECT_EQ(av["total"], 2);
  EXPECT_EQ(av["status"], "inactive");
  const json::Value& cats = d["layers"][5];
  EXPECT_EQ(cats["enabled"], false);
  EXPECT_EQ(cats["total"], 0);
  EXPECT_EQ(cats["blocked_today"], 1);
  const json::Value& tls = d["layers"][6];
  EXPECT_EQ(tls["total"], 7);
  EXPECT_EQ(tls["status"], "active");
  EXPECT_EQ(tls["note"], "bumped: 2 | spliced: 5");
  std::string names;
  for (const auto& l : d["layers"]) names += l["name"].get<std::string>() + ";";
  EXPECT_EQ(names,
            "IPS (Suricata + ET Open);Antivirus (ClamAV via ICAP);Threat Intel (URLhaus + "
            "ThreatFox + OISD + Spamhaus);SNI / JA3 blocking;DoS / Flood protection;URL "
            "Categories;SSL/TLS Inspection;");

  // The 20 newest, newest first; filtered signatures never listed.
  const json::Value& recent = d["recent_alerts"];
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent[0]["signature"], "web");
  EXPECT_EQ(recent[1]["signature"], "ET sig 25");
  EXPECT_EQ(recent[1]["sid"], 1025);
  EXPECT_EQ(recent[1]["action"], "allowed");
  EXPECT_EQ(recent[19]["timestamp"], "t7");
  // By destination: nine on .1, eight each on .0 and .2; the named host once.
  const json::Value& top = d["top_blocked_domains"];
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0], test::parseJson(R"({"count":9,"host":"198.51.100.1"})"));
  EXPECT_EQ(top[1]["count"], 8);
  EXPECT_EQ(top[2]["count"], 8);
  EXPECT_EQ(top[3], test::parseJson(R"({"count":1,"host":"bad.example"})"));
}

TEST_F(OpsDashboardTest, MissingSourcesFallBack) {
  tools.add("suricatasc", "no socket\n", 1);
  const std::string body = api.call("GET", "/api/firewall/ops-dashboard").body;
  json::Value d;
  ASSERT_FALSE(json::parseWhole(body, d));
  EXPECT_TRUE(d["recent_alerts"].is_null());
  EXPECT_TRUE(d["top_blocked_domains"].is_null());
  for (const auto& l : d["layers"]) EXPECT_EQ(l["enabled"], false) << l.dump();
  EXPECT_EQ(d["layers"][0]["total"], 0);
  EXPECT_EQ(d["layers"][6]["note"], "bumped: 0 | spliced: 0");
  EXPECT_EQ(parseIntSafe("12x"), 0);
  EXPECT_EQ(intToStr(-5), "-5");
}

// The flood and threat tables loaded by the real nft in a namespace of the
// test's own, and real packets counted by their rules.
class OpsDashboardTablesTest : public OpsDashboardTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    OpsDashboardTest::SetUp();
    tools.addScript("nft", "exec /usr/sbin/nft \"$@\"");
  }
};

TEST_F(OpsDashboardTablesTest, DosAndThreatRowsReadTheLoadedTables) {
  test::ClientNetns client{"zyt-dash-" + std::to_string(::getpid())};
  std::string why;
  if (!client.add(&why)) GTEST_SKIP() << "no named namespace for the client: " << why;
  ASSERT_TRUE(client.link("zdash0", "192.0.2.2/24", "zdash1", "192.0.2.1/24", &why)) << why;

  writeConfig(R"({"version": 2, "threat_intel": {"enabled": true}})");
  ASSERT_EQ(api.call("PUT", "/api/firewall/dos", R"({"enabled":true,"attacks":[
                       {"type":"udp_flood","source_applied":true,"packet_rate":1,"burst":5},
                       {"type":"icmp_flood","source_applied":true}]})")
                .status,
            200);
  // The client's address is a listed one; the refresh's figures say so.
  ASSERT_FALSE(writeNftThreatTable({"192.0.2.1", "198.51.100.0/24"}));
  ASSERT_FALSE(mkdirAll(root.path(kThreatDir), 0755));
  writeThreatStats({.total_domains = 3, .total_ips = 2, .blocks_today = 4});

  // The flood meter sees each datagram first and lets its burst through to
  // the threat rules, which drop those: between them, every one is counted.
  ASSERT_EQ(test::sendUdpFrom(client.path(), "192.0.2.2", 9999, 1, 64), "");
  // The rest go out at once only when the client knows its neighbour.
  ASSERT_TRUE(test::waitUntil([&] {
    const std::string n = test::runTool({"ip", "-n", client.name(), "neigh", "show", "192.0.2.2"}).out;
    return n.find("lladdr") != std::string::npos;
  }));
  ASSERT_EQ(test::sendUdpFrom(client.path(), "192.0.2.2", 9999, 39, 64), "");

  const OpsDashboard d = buildOpsDashboard(firewall::readFirewallConfigV2());
  const LayerStat& threat = d.layers.at(2);
  const LayerStat& dos = d.layers.at(4);
  EXPECT_TRUE(threat.enabled);
  EXPECT_EQ(threat.total, 5);
  EXPECT_TRUE(dos.enabled);
  EXPECT_EQ(dos.total, 2);
  const int64_t threatDrops = threat.blocked_today - 4;
  EXPECT_GT(dos.blocked_today, 0);
  EXPECT_GT(threatDrops, 0);
  EXPECT_EQ(dos.blocked_today + threatDrops, 40)
      << test::runTool({"nft", "list", "ruleset"}).out;
}

}  // namespace
}  // namespace zyt::inspection
