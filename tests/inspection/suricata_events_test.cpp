// The event tail over a log the test appends to and truncates, the routes
// that report on it, the rule statistics, and the status probes against
// stand-ins of systemctl and ps and a hook table loaded for real.
#include "inspection/suricata_events.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "inspection/ips_engine.h"
#include "inspection/ips_fixture.h"
#include "platform/text.h"
#include "platform/tools.h"
#include "support/api_call.h"
#include "support/netns.h"
#include "platform/json_value.h"
#include "support/json_text.h"

namespace zyt::inspection {
namespace {

std::string eveLine(const std::string& type, int n) {
  return fmt::format(
      R"({{"timestamp":"2026-01-01T00:00:{:02}.000000+0000","flow_id":1,"event_type":"{}",)"
      R"("src_ip":"10.0.0.{}","src_port":{},"dest_ip":"192.0.2.1","dest_port":80,"proto":"TCP",)"
      R"("alert":{{"signature_id":{},"signature":"ET TEST {}"}}}})"
      "\n",
      n % 60, type, n % 250, 1000 + n, n, n);
}

class EveTailTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    clearEveBufferForTest();
    root.write("/var/log/suricata/eve.json", "");
  }
  void TearDown() override {
    clearEveBufferForTest();
    EngineFixture::TearDown();
  }
  void append(const std::string& text) const {
    std::ofstream(root.path("/var/log/suricata/eve.json"), std::ios::app | std::ios::binary) << text;
  }
  std::vector<int64_t> keptPorts() const {
    std::vector<int64_t> out;
    for (const IPSEvent& e : eveEvents()) out.push_back(e.src_port);
    return out;
  }
  EveTail tail{root.path("/var/log/suricata/eve.json")};
  test::SignedInCaller api;
};

TEST_F(EveTailTest, KeepsAlertsAndDropsOnceAndWaitsForAHalfWrittenLine) {
  const std::string half = eveLine("drop", 5);
  append(eveLine("alert", 1) + eveLine("flow", 2) + "not json at all\n" +
         R"({"event_type":"stats","stats":{"alert":1}})" "\n" + eveLine("drop", 3) +
         R"({"event_type":"alert","src_port":"x"})" "\n" + half.substr(0, 40));
  tail.pass();
  EXPECT_EQ(keptPorts(), (std::vector<int64_t>{1001, 1003}));
  append(half.substr(40) + eveLine("alert", 6));
  tail.pass();
  tail.pass();  // nothing new: nothing kept twice
  EXPECT_EQ(keptPorts(), (std::vector<int64_t>{1001, 1003, 1005, 1006}));

  // A line over 1 MiB is passed over; the next line still counts.
  append("{\"event_type\":\"alert\",\"pad\":\"" + std::string(kEveLineLimit, 'x') + "\"}\n" +
         eveLine("alert", 7));
  tail.pass();
  EXPECT_EQ(keptPorts().back(), 1007);
  EXPECT_EQ(keptPorts().size(), 5u);

  // Truncated below the position: read again from the start.
  root.write("/var/log/suricata/eve.json", eveLine("alert", 8));
  tail.pass();
  EXPECT_EQ(keptPorts().back(), 1008);
  EXPECT_EQ(tail.position(), static_cast<int64_t>(eveLine("alert", 8).size()));
}

TEST_F(EveTailTest, TheBufferKeepsTheNewest500AndTheRouteTheNewest100) {
  EXPECT_EQ(api.call("GET", "/api/firewall/ips/events").body, "{\"events\":[]}\n");
  std::string text;
  for (int n = 0; n < 600; ++n) text += eveLine(n % 2 ? "drop" : "alert", n);
  append(text);
  tail.pass();
  ASSERT_EQ(eveBufferCount(), 500u);
  EXPECT_EQ(eveEvents().front().src_port, 1100);
  json::Value reply;
  ASSERT_FALSE(json::parseWhole(api.call("POST", "/api/firewall/ips/events").body, reply));
  ASSERT_EQ(reply["events"].size(), 100u);
  EXPECT_EQ(reply["events"][0]["src_port"], 1599);
  EXPECT_EQ(reply["events"][99]["src_port"], 1500);
  EXPECT_EQ(reply["events"][0]["alert"]["signature"], "ET TEST 599");
  EXPECT_EQ(reply["events"][0].dump().find("flow_id"), std::string::npos);
  EXPECT_EQ(api.call("GET", "/api/firewall/ips/events", "", false).status, 401);
}

TEST(RuleStatsTest, CountsByTheFirstTwoWordsOfTheMessage) {
  const std::string rules =
      "# a comment without the keyword\n"
      "\n"
      "#alert tcp any any -> any any (msg:\"ET SCAN Probe\"; sid:1;)\n"
      "alert tcp any any -> any any (msg:\"ET SCAN Other probe\"; sid:2;)\r\n"
      "alert tcp any any -> any any (msg:\"Lonely\"; sid:3;)\n"
      "drop ip any any -> any any (sid:4;)\n"
      "alert ip any any -> any any (msg:\"ET MALWARE Bad thing\"; sid:5;)\n"
      "alert ip any any -> any any (msg:\"ET MALWARE Worse\"; sid:6;)\n"
      "alert ip any any -> any any (msg:\"ET  MALWARE double blank\"; sid:7;)";
  const RuleStats s = ruleStatsOf(rules);
  EXPECT_EQ(s.total, 7);
  EXPECT_EQ(s.enabled, 6);
  std::map<std::string, std::pair<int64_t, int64_t>> got;
  for (const CatStats& c : s.categories) got[c.name] = {c.total, c.enabled};
  EXPECT_EQ(got, (std::map<std::string, std::pair<int64_t, int64_t>>{
                     {"ET SCAN", {2, 1}}, {"other", {2, 2}}, {"ET MALWARE", {2, 2}}, {"ET ", {1, 1}}}));
  // A line over the limit ends the count.
  const RuleStats cut = ruleStatsOf("alert (msg:\"A B\";)\n" + std::string(kEveLineLimit + 1, 'x') +
                                    "\nalert (msg:\"A B\";)\n");
  EXPECT_EQ(cut.total, 1);
}

class StatusTest : public EngineFixture {
 protected:
  // systemctl answers for the unit's state, counters and main process, whose
  // command line is under /proc; ps gives its age and lists a process that
  // merely names the engine first.
  void engine(const std::string& active, int restarts, const std::string& cmdline, int age,
              const std::string& mainPID = "4242") {
    tools.addScript("systemctl", fmt::format(R"(case "$*" in
  "is-active suricata") echo {0}; [ {0} = active ] ;;
  "show suricata -p NRestarts --value") echo {1} ;;
  "show suricata -p MainPID --value") echo {2} ;;
esac)", active, restarts, mainPID));
    const std::string decoy = "tail -f /var/log/suricata/eve.json --nfqueue";
    tools.addScript("ps", fmt::format(R"(if [ "$1" = -eo ]; then printf '%s\n' {} {}; else echo ' {}'; fi)",
                                      test::shellQuote(decoy), test::shellQuote(cmdline), age));
    std::filesystem::remove_all(root.path("/proc"));
    root.write("/proc/17/cmdline", argvText(decoy));
    if (!cmdline.empty()) root.write("/proc/4242/cmdline", argvText(cmdline));
  }
  // The blank-separated words as the kernel shows a command line.
  static std::string argvText(const std::string& words) {
    std::string out;
    for (const std::string& w : text::split(words, " ")) out += w + '\0';
    return out;
  }
  json::Value status() {
    json::Value doc;
    EXPECT_FALSE(json::parseWhole(api.call("GET", "/api/firewall/ips/status").body, doc));
    return doc;
  }
  test::SignedInCaller api;
};

TEST_F(StatusTest, HealthFollowsTheProbes) {
  std::string why;
  if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  root.write("/var/lib/suricata/rules/suricata.rules", "# x\nalert ip any any -> any any (sid:1;)\n");
  root.write("/var/lib/suricata/rules/zyt-custom.rules", "# header\n  \ndrop ip any any -> any any (sid:2;)\n");
  writeConfig(R"({"version": 2, "ips": {"enabled": true, "mode": "ips"}})");
  engine("active", 0, "/usr/bin/suricata -c /etc/suricata/suricata.yaml -q 0", 500);

  json::Value s = status();
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["effective_mode"], "ips");
  EXPECT_EQ(s["mode_matches"], true);
  EXPECT_EQ(s["rule_count"], 2);
  EXPECT_EQ(s["uptime_seconds"], 500);
  EXPECT_EQ(s["inspected"], test::parseJson(R"x(["all (nfqueue: forward+input)"])x"));
  EXPECT_EQ(s["interfaces"], json::Value::array());
  EXPECT_EQ(s["queue_hooked"], false);  // inline, yet the table is absent
  EXPECT_EQ(s["healthy"], false);
  EXPECT_EQ(s.size(), 19u);

  // The skeleton loaded for real (this kernel cannot queue).
  std::string skeleton = ipsHookScript();
  for (size_t at; (at = skeleton.find("counter queue num 0 bypass")) != std::string::npos;) {
    skeleton.replace(at, 26, "counter");
  }
  ASSERT_FALSE(tools::run("nft", {"-f", "-"}, {.stdinData = skeleton}).error);
  EXPECT_TRUE(ipsQueueHooked());
  EXPECT_EQ(status()["healthy"], true);

  engine("active", 4, "/usr/bin/suricata -c /etc/suricata/suricata.yaml -q 0", 30);
  s = status();
  EXPECT_EQ(s["crash_looping"], true);
  EXPECT_EQ(s["healthy"], false);
  EXPECT_TRUE(ipsCrashLooping(4, 30));
  EXPECT_FALSE(ipsCrashLooping(4, -1));
  EXPECT_FALSE(ipsCrashLooping(2, 30));
}

TEST_F(StatusTest, AnEmptyModeMatchesDetectionAndNoEngineMatchesAll) {
  root.write("/var/lib/suricata/rules/suricata.rules", "alert ip any any -> any any (sid:1;)\n");
  writeConfig(R"({"version": 2, "ips": {"enabled": true}})");
  engine("active", 0, "suricata --af-packet -c /etc/suricata/suricata.yaml", 50);
  json::Value s = status();
  EXPECT_EQ(s["mode"], "");
  EXPECT_EQ(s["effective_mode"], "ids");
  EXPECT_EQ(s["mode_matches"], true);

  writeConfig(R"({"version": 2, "ips": {"enabled": true, "mode": "ips"}})");
  s = status();
  EXPECT_EQ(s["mode_matches"], false);

  engine("inactive", 0, "", 0);
  tools.add("systemctl", "", 1);  // no unit: every query fails
  s = status();
  EXPECT_EQ(s["effective_mode"], "");
  EXPECT_EQ(s["mode_matches"], true);
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["uptime_seconds"], -1);
  EXPECT_EQ(s["restart_count"], 0);
}

TEST_F(StatusTest, TheModeComesFromTheUnitsMainProcessOnly) {
  struct Case {
    const char* what;
    std::string cmdline, mainPID, want;
  };
  const Case cases[] = {
      {"inline", "/usr/bin/suricata -c /etc/suricata/suricata.yaml -q 0", "4242", "ips"},
      {"inline, long option", "/usr/bin/suricata --nfqueue=0 -c /etc/suricata/suricata.yaml", "4242", "ips"},
      {"capture", "/usr/bin/suricata --af-packet -c /etc/suricata/suricata.yaml", "4242", "ids"},
      {"neither", "/usr/bin/suricata -r /tmp/x.pcap", "4242", ""},
      {"no main process", "/usr/bin/suricata -q 0", "0", ""},
      {"main process gone", "", "4242", ""},
      {"not a process id", "/usr/bin/suricata -q 0", "../17", ""},
  };
  for (const Case& c : cases) {
    engine("active", 0, c.cmdline, 50, c.mainPID);
    EXPECT_EQ(suricataEffectiveMode(), c.want) << c.what;
  }
  // The decoy alone would read as inline.
  engine("active", 0, "", 50, "17");
  EXPECT_EQ(suricataEffectiveMode(), "ips");
}

TEST_F(StatusTest, RuleStatisticsOfTheInstalledRuleset) {
  auto r = api.call("GET", "/api/firewall/ips/rule-stats");
  EXPECT_EQ(r.body, "{\"installed\":false,\"error\":\"open " + root.path("/var/lib/suricata/rules/suricata.rules") +
                        ": no such file or directory\"}\n");
  root.write("/var/lib/suricata/rules/suricata.rules",
             "alert ip any any -> any any (msg:\"ET SCAN x\"; sid:1;)\n");
  json::Value doc;
  ASSERT_FALSE(json::parseWhole(api.call("GET", "/api/firewall/ips/rule-stats").body, doc));
  EXPECT_EQ(doc["installed"], true);
  EXPECT_EQ(doc["total_rules"], 1);
  EXPECT_EQ(doc["categories"], test::parseJson(R"([{"name":"ET SCAN","total":1,"enabled":1}])"));
  EXPECT_TRUE(text::parseRFC3339(doc["last_updated"].get<std::string>()).has_value());
}

}  // namespace
}  // namespace zyt::inspection
