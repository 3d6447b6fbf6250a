// Services, service groups and schedules made through their routes, named by
// rules, rendered and judged by the real nft; and the same objects edited by
// hand in the file, where what nft must not be given is refused at render.
#include <gtest/gtest.h>

#include <string>

#include "model/config_store.h"
#include "objects/services.h"
#include "firewall/compiler/render_report.h"
#include "firewall/ruleset_loader.h"
#include "platform/json_value.h"
#include "support/api_call.h"
#include "support/firewall_builders.h"
#include "support/netns.h"
#include "support/temp_root.h"

namespace zyt::firewall {
namespace {

using test::kConfig;

FirewallRuleV2 passRule(std::string id, std::string ipVersion) {
  return test::quickV4Rule(std::move(id),
                           [&](FirewallRuleV2& r) { r.ip_version = std::move(ipVersion); });
}

class ServicesSchedulesNft : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(test::enterPrivateNetns(&why)) << why;
    root.write(kConfig, "{}");
    ASSERT_FALSE(objects::seedBuiltinServices());
    cookie = test::sessionCookie();
  }
  json::Value post(const std::string& target, const std::string& body) const {
    const auto res = test::callApi("POST", target, body, {{"Cookie", cookie}});
    EXPECT_EQ(res.status, 201) << res.body;
    json::Value v;
    EXPECT_FALSE(json::parseWhole(res.body, v)) << res.body;
    return v;
  }
  // Renders the saved configuration and has nft check it.
  std::string renderAndCheck() const {
    FirewallConfigV2 cfg;
    EXPECT_FALSE(readFirewallConfigForLoad(cfg));
    std::string script;
    EXPECT_FALSE(renderSavedRuleset(cfg, script));
    RulesetFile file;
    EXPECT_FALSE(RulesetFile::createTemp("", "svc-*.nft", file));
    const LoadOutcome out = checkAndLoad(file, script, LoadMode::CheckOnly);
    EXPECT_TRUE(out.ok) << out.error.message() << ": " << out.output << "\n" << script;
    return script;
  }
  static size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  }

  test::TempRoot root;
  std::string cookie;
};

TEST_F(ServicesSchedulesNft, ObjectsFromTheApiRenderAndCheck) {
  post("/api/firewall/services",
       R"({"name":"game","protocol":"tcp/udp","ports":"27015-27030,3478"})");
  post("/api/firewall/service-groups", R"({"name":"edge","members":["https","game","dns"]})");
  const json::Value sched = post(
      "/api/firewall/schedules",
      R"({"name":"after hours","windows":[)"
      R"({"days":[1,2,3,4,5],"start_time":"22:00","end_time":"06:00"},)"
      R"({"days":[0,6],"start_time":"10:00","end_time":"12:30"}]})");
  const std::string schedId = sched["id"].get<std::string>();

  const auto r = updateFirewallConfig([&](FirewallConfigV2& cfg) {
    FirewallRuleV2 custom = passRule("r_custom", "ipv4");
    custom.service = "game";
    FirewallRuleV2 timed = passRule("r_timed", "both");
    timed.service = "ssh";
    timed.schedule = schedId;
    FirewallRuleV2 group = passRule("r_group", "ipv4");
    group.service_group = "edge";
    FirewallRuleV2 ping = passRule("r_ping", "both");
    ping.service = "icmp_echo";
    cfg.rules = {custom, timed, group, ping};
    return config::write();
  });
  ASSERT_TRUE(r.wrote()) << r.error.message();

  const std::string s = renderAndCheck();
  EXPECT_EQ(count(s, "meta l4proto { tcp, udp } th dport { 27015-27030,3478 }"), 2u)
      << "input and forward\n" << s;
  // Each window (or half of one) once per chain: with no address the rule
  // needs no line per family.
  const std::string weekdays = "meta day { Monday, Tuesday, Wednesday, Thursday, Friday } ";
  EXPECT_EQ(count(s, weekdays + R"(meta hour "22:00"-"23:59:59")"), 2u) << s;
  EXPECT_EQ(count(s, weekdays + R"(meta hour "00:00:00"-"06:00")"), 2u);
  EXPECT_EQ(count(s, R"(meta day { Sunday, Saturday } meta hour "10:00"-"12:30")"), 2u);
  // Each member's ports on its own protocols: dns is UDP alone here.
  EXPECT_EQ(count(s, "meta l4proto . th dport { tcp . 443, tcp . 3478, tcp . 27015-27030, "
                     "udp . 53, udp . 3478, udp . 27015-27030 }"),
            2u)
      << s;
  EXPECT_EQ(count(s, "ip protocol icmp"), 2u) << "ICMP has no IPv6 line";
  EXPECT_EQ(renderReportSnapshot().last.size(), 0u);
}

TEST_F(ServicesSchedulesNft, HandEditedObjectsNeverReachTheScript) {
  // What the API refuses, written into the file by hand (a restore or an edit).
  const auto r = updateFirewallConfig([](FirewallConfigV2& cfg) {
    objects::Service evil;
    evil.id = "svc_evil";
    evil.name = "evil";
    evil.protocol = "tcp";
    evil.ports = "80 } accept; #";
    cfg.services.push_back(evil);
    objects::Schedule sched;
    sched.id = "sched_evil";
    sched.name = "evil";
    objects::ScheduleWindow w;
    w.days = {1};
    w.start_time = "08:00";
    w.end_time = "09:00\" accept #";
    sched.windows = {w};
    cfg.schedules = {sched};
    FirewallRuleV2 ports = passRule("r_ports", "ipv4");
    ports.service = "evil";
    FirewallRuleV2 timed = passRule("r_window", "ipv4");
    timed.service = "ssh";
    timed.schedule = "sched_evil";
    FirewallRuleV2 fine = passRule("r_fine", "ipv4");
    fine.service = "https";
    cfg.rules = {ports, timed, fine};
    return config::write();
  });
  ASSERT_TRUE(r.wrote()) << r.error.message();

  const std::string s = renderAndCheck();
  EXPECT_EQ(s.find("accept; #"), std::string::npos) << s;
  EXPECT_EQ(s.find("accept #"), std::string::npos) << s;
  EXPECT_EQ(count(s, "tcp dport { 443 }"), 2u) << s;
  const auto report = renderReportSnapshot().last;
  EXPECT_TRUE(report.contains("r_ports"));
  EXPECT_TRUE(report.contains("r_window"));
  EXPECT_FALSE(report.contains("r_fine"));
}

}  // namespace
}  // namespace zyt::firewall
