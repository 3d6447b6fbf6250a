// Custom signatures, the engine installation and the ruleset update through
// the API's routes, with the engine's programs as stand-ins.
#include "inspection/ips_signatures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inspection/ips_engine.h"
#include "inspection/ips_fixture.h"
#include "platform/files.h"
#include "support/api_call.h"
#include "support/json_text.h"
#include "support/step_failures.h"
#include "platform/json_value.h"

namespace zyt::inspection {
namespace {

using Calls = std::vector<std::vector<std::string>>;
constexpr const char* kPath = "/api/firewall/ips/custom-rules";

class SignaturesTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    tools.add("nft", "");
    writeConfig(R"j({"version": 2, "ips": {"enabled": true, "mode": "ids", "custom_rules": [
      {"id": "sig_1", "enabled": true, "rule": "alert ip any any -> any any (sid:1;)"},
      {"id": "sig_2", "enabled": true, "rule": "alert ip any any -> any any (sid:2;)", "msg": "two"}]}})j");
  }
  std::string stored() const {
    json::Value doc;
    EXPECT_FALSE(json::parseWhole(root.read("/etc/zyt/config.json"), doc));
    return json::marshal(doc["firewall"]["ips"]["custom_rules"]);
  }
  // The signature-test calls of the engine stand-in (not the engine applies).
  Calls signatureChecks() const {
    Calls out;
    for (const auto& c : tools.calls("suricata")) {
      if (c.size() > 1 && c[1] == "-S") out.push_back(c);
    }
    return out;
  }
  test::SignedInCaller api;
};

TEST_F(SignaturesTest, AddsReplacesAndDeletesWithAnApplyEachTime) {
  auto r = api.call("POST", kPath, R"j({"rule": " alert tcp any any -> any any (sid:3;) "})j");
  EXPECT_EQ(r.body, R"j({"saved":true,"id":"sig_3","apply_error":""})j" "\n");
  const Calls checks = signatureChecks();
  ASSERT_EQ(checks.size(), 1u);
  // A private directory per check, gone afterwards.
  const std::string dir = checks[0][4];
  EXPECT_EQ(checks[0][2], dir + "/zyt-sig-test.rules");
  EXPECT_FALSE(fileExists(dir));
  // Disabled as sent: stored, yet not written.
  EXPECT_EQ(root.read("/var/lib/suricata/rules/zyt-custom.rules").find("sid:3"), std::string::npos);

  r = api.call("POST", kPath, R"j({"id": "sig_2", "enabled": false, "rule": "drop ip any any -> any any (sid:2;)"})j");
  EXPECT_EQ(r.body, R"j({"saved":true,"id":"sig_2","apply_error":""})j" "\n");

  r = api.call("DELETE", std::string(kPath) + "?id=sig_1");
  EXPECT_EQ(r.body, "{\"deleted\":true}\n");
  r = api.call("DELETE", std::string(kPath) + "?id=nothing");
  EXPECT_EQ(r.body, "{\"deleted\":true}\n");
  json::Value kept;
  ASSERT_FALSE(json::parseWhole(stored(), kept));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["id"], "sig_2");
  EXPECT_EQ(kept[0]["enabled"], false);
  EXPECT_EQ(kept[0]["rule"], "drop ip any any -> any any (sid:2;)");
  EXPECT_FALSE(kept[0].contains("msg"));  // replaced with the rest
  EXPECT_EQ(kept[1]["id"], "sig_3");
  // A new one on a list of two whose "sig_3" is taken.
  r = api.call("POST", kPath, R"j({"enabled": true, "rule": "alert ip any any -> any any (sid:4;)"})j");
  EXPECT_EQ(r.body, R"j({"saved":true,"id":"sig_4","apply_error":""})j" "\n");
  EXPECT_EQ(root.read("/var/lib/suricata/rules/zyt-custom.rules"),
            "# ZYT OS custom signatures — managed by zyt-api. Do not edit by hand.\n"
            "alert ip any any -> any any (sid:4;)\n");
  // One configuration test per change: two saves, two deletes, one more save.
  EXPECT_EQ(tools.calls("suricata").size() - signatureChecks().size(), 5u);

  json::Value list;
  ASSERT_FALSE(json::parseWhole(api.call("GET", kPath).body, list));
  EXPECT_EQ(list["custom_rules"].size(), 3u);
}

TEST_F(SignaturesTest, RefusalsLeaveTheListAlone) {
  const std::string before = stored();
  tools.addScript("suricata", R"j(if [ "$2" = -S ]; then printf '  Error: bad option\n' ; exit 1; fi)j");
  const std::vector<test::RefusalCase> cases = {
      {"no body", "POST", kPath, "", 400, "invalid body"},
      {"blank rule", "POST", kPath, R"j({"rule": " \t "})j", 400, "rule text is required"},
      {"two rules", "POST", kPath, R"j({"rule": "alert ip any any -> any any (sid:8;)\nalert ip any any -> any any (sid:9;)"})j",
       400, "invalid signature: rule must be a single line"},
      {"refused by the check", "POST", kPath, R"j({"rule": "alert ip any any -> any any (nosuch;)"})j",
       400, "invalid signature: Error: bad option"},
      {"other method", "PUT", kPath, "{}", 405, "method not allowed"},
      {"no session", "GET", kPath, "", 401, "not authenticated", false},
  };
  test::expectRefusals(api, cases, [&] { EXPECT_EQ(stored(), before); });
}

// A stored list (a restored configuration's) passes the engine in one run,
// and a refusal names the first rule the save would refuse.
TEST_F(SignaturesTest, AStoredListIsJudgedInOneEngineRun) {
  tools.addScript("suricata", R"j(if [ "$2" = -S ] && grep -q nosuch "$3"; then printf '  Error: bad option\n'; exit 1; fi)j");
  const auto sig = [](std::string rule) {
    CustomSignature s;
    s.rule = std::move(rule);
    return s;
  };
  std::vector<CustomSignature> list = {sig("alert ip any any -> any any (sid:1;)"),
                                       sig("alert ip any any -> any any (sid:2;)")};
  const size_t before = tools.calls("suricata").size();
  EXPECT_FALSE(validateCustomSignatures(list));
  EXPECT_EQ(tools.calls("suricata").size() - before, 1u);
  for (const auto& [rule, error] : std::vector<std::pair<std::string, std::string>>{
           {"alert ip any any -> any any (nosuch;)", "custom rule 1: invalid signature: Error: bad option"},
           {"alert ip any any -> any any (sid:8;)\nx", "custom rule 1: invalid signature: rule must be a single line"},
           {" ", "custom rule 1: rule text is required"}}) {
    std::vector<CustomSignature> bad = list;
    bad.insert(bad.begin() + 1, sig(rule));
    EXPECT_EQ(validateCustomSignatures(bad).message(), error) << rule;
  }
}

TEST_F(SignaturesTest, WithoutTheEngineOnlyTheShapeIsChecked) {
  test::StandIns bare;
  bare.prependToPath();
  test::setEnv("PATH", bare.dir() + ":/usr/bin:/bin");
  auto r = api.call("POST", kPath, R"j({"rule": "alert ip any any -> any any (msg:\"x\";)"})j");
  EXPECT_EQ(r.body, test::errorReply("invalid signature: rule must contain options incl. sid:"));
  r = api.call("POST", kPath, R"j({"rule": "alert ip any any -> any any (sid:5;)"})j");
  EXPECT_EQ(r.body, R"j({"saved":true,"id":"sig_3","apply_error":""})j" "\n");
  EXPECT_TRUE(tools.calls("suricata").empty());
}

TEST_F(SignaturesTest, ARefusedApplyIsReportedAfterTheSave) {
  tools.addScript("suricata", R"j(if [ "$2" = -c ]; then echo broken; exit 1; fi)j");
  auto r = api.call("POST", kPath, R"j({"enabled": true, "rule": "alert ip any any -> any any (sid:3;)"})j");
  EXPECT_EQ(r.body, R"j({"saved":true,"id":"sig_3","apply_error":"suricata config test failed: exit status 1: broken\n"})j" "\n");
  EXPECT_NE(stored().find("sig_3"), std::string::npos);
  r = api.call("DELETE", std::string(kPath) + "?id=sig_3");
  EXPECT_EQ(test::parseJson(r.body)["apply_error"], "suricata config test failed: exit status 1: broken\n");
  EXPECT_EQ(stored().find("sig_3"), std::string::npos);
}

TEST_F(SignaturesTest, InstallReportsEachFailedStepAsNotOk) {
  auto r = api.call("POST", "/api/firewall/ips/install");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(tools.calls("apt-get"), (Calls{{"install", "-y", "suricata"}}));
  EXPECT_EQ(tools.calls("systemctl").back(), (std::vector<std::string>{"enable", "--now", "suricata"}));
  EXPECT_TRUE(root.exists("/etc/suricata/suricata.yaml"));

  tools.addScript("apt-get", R"j(echo "frontend=$DEBIAN_FRONTEND"; exit 100)j");
  r = api.call("POST", "/api/firewall/ips/install");
  EXPECT_EQ(r.body, R"j({"ok":false,"error":"exit status 100","output":"frontend=noninteractive\n"})j" "\n");
  EXPECT_EQ(api.call("GET", "/api/firewall/ips/install").status, 405);
}

// Every tool the install runs, failing in turn: the reply is not ok, or it
// names the step the install went on past.
TEST_F(SignaturesTest, EveryToolTheInstallRunsDecidesItsReply) {
  const std::vector<std::string> programs = {"apt-get", "systemctl", "suricata-update"};
  const auto calls = test::callsOf(programs, [&] {
    EXPECT_EQ(api.call("POST", "/api/firewall/ips/install").body, "{\"ok\":true}\n");
  });
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    SCOPED_TRACE(call.text());
    test::StandIns failing;
    test::failOnly(failing, programs, call);
    const json::Value reply = test::parseJson(api.call("POST", "/api/firewall/ips/install").body);
    EXPECT_EQ(test::judgeReply(reply, reply.value("ok", false), call), "");
    if (call.text() == "systemctl enable --now suricata") {
      EXPECT_EQ(reply.dump(),
                R"({"ok":false,"error":"systemctl enable --now suricata: exit status 1","output":"boom"})");
    }
  }
}

TEST_F(SignaturesTest, OneRulesetUpdateAtATime) {
  const std::string gate = root.path("/gate");
  tools.addScript("suricata-update", "while [ ! -e " + test::shellQuote(gate) + " ]; do sleep 0.02; done");
  auto r = api.call("POST", "/api/firewall/ips/update");
  EXPECT_EQ(r.body, R"j({"ok":true,"started":true,"message":"ruleset update started in background"})j" "\n");
  r = api.call("POST", "/api/firewall/ips/update");
  EXPECT_EQ(r.body, R"j({"ok":true,"started":false,"message":"an update is already running"})j" "\n");
  r = api.call("GET", "/api/firewall/ips/update");
  EXPECT_EQ(r.body, R"j({"running":true,"status":"running","message":"downloading ET Open ruleset...","finished":""})j" "\n");
  root.write("/gate", "");
  waitIPSUpdateIdle();
  IPSUpdateState s = ipsUpdateState();
  EXPECT_EQ(s.last, "ok");
  EXPECT_EQ(s.message, "ruleset updated and reloaded");
  EXPECT_FALSE(s.finished.empty());
  EXPECT_EQ(tools.calls("suricatasc"),
            (Calls{{"-c", "reload-rules", "/var/run/suricata/suricata-command.socket"}}));

  tools.addScript("suricata-update", "printf 'x%.0s' $(seq 5000); printf END; exit 2");
  ASSERT_TRUE(runSuricataUpdate());
  waitIPSUpdateIdle();
  s = ipsUpdateState();
  EXPECT_EQ(s.last, "error");
  EXPECT_EQ(s.message, "exit status 2: ..." + std::string(297, 'x') + "END");
  EXPECT_EQ(tools.calls("suricatasc").size(), 1u);
}

}  // namespace
}  // namespace zyt::inspection
