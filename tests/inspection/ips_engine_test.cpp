// The engine apply with its programs as stand-ins: the generated files read
// back by a YAML parser, the hook table judged by the real nft, capture
// interfaces from real links, and the background apply and start-up re-sync.
#include "inspection/ips_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/config_store.h"
#include "inspection/ips_fixture.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/tools.h"
#include "support/nft_check.h"
#include "support/api_call.h"
#include "support/golden.h"
#include "support/netns.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "support/step_failures.h"

namespace zyt::inspection {
namespace {

using Calls = std::vector<std::vector<std::string>>;

TEST(SuricataConfigTest, ParsesToTheSettingsTable) {
  const json::Value doc = parseYaml(renderSuricataConfig({"dA", "dB", "dC"}));
  const auto& groups = doc["vars"]["address-groups"];
  EXPECT_EQ(groups["HOME_NET"], "[10.0.0.0/8,172.16.0.0/12,192.168.0.0/16]");
  EXPECT_EQ(groups["EXTERNAL_NET"], "!$HOME_NET");
  EXPECT_EQ(groups["AIM_SERVERS"], "$EXTERNAL_NET");
  for (const char* g : {"HTTP_SERVERS", "SMTP_SERVERS", "SQL_SERVERS", "DNS_SERVERS",
                        "TELNET_SERVERS", "DC_SERVERS", "DNP3_SERVER", "DNP3_CLIENT",
                        "MODBUS_CLIENT", "MODBUS_SERVER", "ENIP_CLIENT", "ENIP_SERVER"}) {
    EXPECT_EQ(groups[g], "$HOME_NET") << g;
  }
  EXPECT_EQ(groups.size(), 15u);
  const auto& ports = doc["vars"]["port-groups"];
  EXPECT_EQ(ports["HTTP_PORTS"], "80");
  EXPECT_EQ(ports["SHELLCODE_PORTS"], "!80");
  EXPECT_EQ(ports["FILE_DATA_PORTS"], "[$HTTP_PORTS,110,143]");
  EXPECT_EQ(ports["ORACLE_PORTS"], 1521);
  EXPECT_EQ(ports["TEREDO_PORTS"], 3544);
  EXPECT_EQ(ports.size(), 11u);

  const auto& http = doc["app-layer"]["protocols"]["http"];
  EXPECT_EQ(http["libhtp"]["default-config"]["response-body-limit"], "100kb");
  EXPECT_EQ(http["libhtp"]["default-config"]["swf-decompression"]["enabled"], false);
  EXPECT_EQ(doc["app-layer"]["protocols"]["enip"]["detection-ports"]["dp"], 44818);
  EXPECT_EQ(doc["stream"]["reassembly"]["depth"], "1mb");
  EXPECT_EQ(doc["detect"]["sgh-mpm-context"], "single");
  EXPECT_EQ(doc["outputs"][0]["eve-log"]["types"], test::parseJson(R"(["alert","drop"])"));
  EXPECT_EQ(doc["outputs"][2]["file-store"]["max-open-files"], 32);

  const auto& capture = doc["af-packet"];
  ASSERT_EQ(capture.size(), 3u);
  const char* names[] = {"dA", "dB", "dC"};
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(capture[n]["interface"], names[n]);
    EXPECT_EQ(capture[n]["cluster-id"], 99 - n);
    EXPECT_EQ(capture[n]["cluster-type"], "cluster_flow");
    EXPECT_EQ(capture[n]["defrag"], true);
    EXPECT_EQ(capture[n]["tpacket-v3"], true);
  }
  EXPECT_EQ(doc["nfqueue"],
            test::parseJson(R"([{"queue-id":0,"mode":"accept","fail-open":true}])"));
  EXPECT_EQ(doc["default-rule-path"], "/var/lib/suricata/rules");
  EXPECT_EQ(doc["rule-files"], test::parseJson(R"(["suricata.rules","zyt-custom.rules",
                                                      "zyt-sni.rules","zyt-hash.rules"])"));
  EXPECT_EQ(doc["engine-analysis"]["rules"], false);
}

// The bytes the start-up re-sync compares: a template change shows up here.
TEST(SuricataConfigTest, DefaultInterfaceBytesArePinned) {
  const std::string text = renderSuricataConfig({});
  EXPECT_TRUE(text.starts_with("%YAML 1.1\n---\n"));
  EXPECT_TRUE(test::matchesGolden("suricata_yaml", "no_data_interface", "suricata.yaml", text));
  EXPECT_EQ(parseYaml(text)["af-packet"],
            test::parseJson(R"([{"interface":"eth0","cluster-id":99,
              "cluster-type":"cluster_flow","defrag":true,"tpacket-v3":true}])"));
}

TEST(CustomRulesTest, OnlyEnabledSingleLineRulesAreWritten) {
  const std::vector<CustomSignature> sigs = {
      {"a", true, "  alert tcp any any -> any any (msg:\"a\"; sid:1;)  ", ""},
      {"off", false, "alert tcp any any -> any any (sid:2;)", ""},
      {"blank", true, "   ", ""},
      {"comment", true, "  # alert tcp any any -> any any (sid:3;)", ""},
      {"two lines", true, "alert ip any any -> any any (sid:4;)\nalert ip any any -> any any (sid:5;)",
       ""},
      {"tab inside", true, "alert ip any any ->\tany any (sid:6;)", ""},
      {"b", true, "drop ip any any -> any any (sid:7;)", ""},
  };
  EXPECT_EQ(renderCustomRules(sigs),
            "# ZYT OS custom signatures — managed by zyt-api. Do not edit by hand.\n"
            "alert tcp any any -> any any (msg:\"a\"; sid:1;)\n"
            "drop ip any any -> any any (sid:7;)\n");
  EXPECT_EQ(renderCustomRules({}),
            "# ZYT OS custom signatures — managed by zyt-api. Do not edit by hand.\n");
}

TEST(HookTableTest, TenLinesWhoseSkeletonNftAccepts) {
  const std::string script = ipsHookScript();
  EXPECT_EQ(text::split(script, "\n").size(), 11u);  // ten lines, each ending in a newline
  EXPECT_NE(script.find("    type filter hook forward priority filter - 145; policy accept;\n"
                        "    counter queue num 0 bypass\n"),
            std::string::npos);
  std::string why;
  if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  // This kernel has no queue support; the rest of the table must stand.
  std::string skeleton = script;
  for (size_t at; (at = skeleton.find("counter queue num 0 bypass")) != std::string::npos;) {
    skeleton.replace(at, 26, "counter");
  }
  EXPECT_EQ(test::nftCheckRefusal(skeleton), "");
}

class DataInterfacesTest : public EngineFixture {};

TEST_F(DataInterfacesTest, SkipsVirtualLinksAndNumbersTheRestInKernelOrder) {
  std::string why;
  if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  // Alone with loopback: one entry for eth0.
  ASSERT_FALSE(writeSuricataConfigV2());
  EXPECT_EQ(parseYaml(root.read("/etc/suricata/suricata.yaml"))["af-packet"][0]["interface"],
            "eth0");
  ASSERT_FALSE(writeSuricataRunMode(""));
  EXPECT_EQ(root.read("/etc/default/suricata"),
            "# Managed by zyt-api\nRUN=yes\nLISTENMODE=af-packet\nIFACE=eth0\nNFQUEUE=0\n");

  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"wg0", "docker0"}, {"dA", "veth1"}, {"br-x", "virbr0"}, {"dB", "tailscale0"},
      {"dC", "veth2"}};
  for (const auto& [a, b] : pairs) {
    const RunResult r = tools::run("ip", {"link", "add", a, "type", "veth", "peer", "name", b});
    ASSERT_FALSE(r.error) << r.err;
  }
  EXPECT_EQ(dataInterfaces(), (std::vector<std::string>{"dA", "dB", "dC"}));
  ASSERT_FALSE(writeSuricataConfigV2());
  const json::Value capture = parseYaml(root.read("/etc/suricata/suricata.yaml"))["af-packet"];
  ASSERT_EQ(capture.size(), 3u);
  EXPECT_EQ(capture[2]["interface"], "dC");
  EXPECT_EQ(capture[2]["cluster-id"], 97);
  ASSERT_FALSE(writeSuricataRunMode("ips"));
  EXPECT_EQ(root.read("/etc/default/suricata"),
            "# Managed by zyt-api\nRUN=yes\nLISTENMODE=nfqueue\nIFACE=dA\nNFQUEUE=0\n");
}

class EngineApplyTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    recordNft();
    // A drop-in of an earlier release goes whenever the run mode is written.
    root.write("/etc/systemd/system/suricata.service.d/zyt-runmode.conf", "[Service]\n");
    root.write("/var/lib/suricata/rules/suricata.rules", "alert ip any any -> any any (sid:9;)\n");
  }
  firewall::FirewallConfigV2 section(bool enabled, const std::string& mode) const {
    firewall::FirewallConfigV2 cfg;
    cfg.ips.enabled = enabled;
    cfg.ips.mode = mode;
    cfg.ips.custom_rules = {{"sig_1", true, "alert ip any any -> any any (sid:1;)", ""}};
    return cfg;
  }
};

TEST_F(EngineApplyTest, EachModeDrivesTheHookAndUnit) {
  struct Case {
    const char* name;
    bool enabled;
    std::string mode;
    Calls nft, systemctl;
    std::string listenMode;  // empty: the run-mode file is not written
  };
  const std::vector<Case> cases = {
      {"inline", true, "ips",
       {{"delete", "table", "inet", "zyt_ips"}, {"-f", root.path("/tmp/zyt-ips.nft")}},
       {{"daemon-reload"}, {"enable", "suricata"}, {"restart", "suricata"}}, "nfqueue"},
      {"detection", true, "ids", {{"delete", "table", "inet", "zyt_ips"}},
       {{"daemon-reload"}, {"enable", "suricata"}, {"restart", "suricata"}}, "af-packet"},
      {"disabled inline", false, "ips", {{"delete", "table", "inet", "zyt_ips"}},
       {{"stop", "suricata"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::StandIns fresh;  // call logs of this case only
    for (const char* name : {"suricata", "systemctl"}) fresh.add(name, "");
    fresh.addScript("nft", "if [ \"$1\" = -f ]; then cat \"$2\" > " +
                               test::shellQuote(root.path("/nft-input")) + "; fi");
    fresh.prependToPath();
    (void)removeFile(root.path("/etc/default/suricata"));

    ASSERT_FALSE(applyIPSEngine(section(c.enabled, c.mode)));
    EXPECT_EQ(fresh.calls("suricata"),
              (Calls{{"-T", "-c", root.path("/etc/suricata/suricata.yaml"), "-q", "0"}}));
    EXPECT_EQ(fresh.calls("nft"), c.nft);
    EXPECT_EQ(fresh.calls("systemctl"), c.systemctl);
    EXPECT_TRUE(root.read("/var/lib/suricata/rules/zyt-custom.rules")
                    .ends_with("\nalert ip any any -> any any (sid:1;)\n"));
    EXPECT_TRUE(root.exists("/etc/suricata/suricata.yaml"));
    if (c.listenMode.empty()) {
      EXPECT_FALSE(root.exists("/etc/default/suricata"));
    } else {
      EXPECT_NE(root.read("/etc/default/suricata").find("LISTENMODE=" + c.listenMode + "\n"),
                std::string::npos);
      EXPECT_FALSE(root.exists("/etc/systemd/system/suricata.service.d/zyt-runmode.conf"));
    }
    if (!c.nft.empty() && c.nft.size() == 2) {
      EXPECT_EQ(root.read("/nft-input"), ipsHookScript());
      EXPECT_EQ(root.read("/tmp/zyt-ips.nft"), ipsHookScript());
    }
  }
}

TEST_F(EngineApplyTest, AFailedConfigTestPutsThePreviousFilesBack) {
  root.write("/etc/suricata/suricata.yaml", "previous: yes\n");
  tools.add("suricata", "", 1, "Error: bad rule\n");
  const Error err = applyIPSEngine(section(true, "ips"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "suricata config test failed: exit status 1: Error: bad rule\n");
  EXPECT_EQ(root.read("/etc/suricata/suricata.yaml"), "previous: yes\n");
  EXPECT_FALSE(root.exists("/var/lib/suricata/rules/zyt-custom.rules"));
  EXPECT_TRUE(tools.calls("systemctl").empty());
  EXPECT_TRUE(tools.calls("nft").empty());
}

TEST_F(EngineApplyTest, FailuresOfTheHookAndAMissingEngine) {
  tools.add("nft", "", 1, "Error: Could not process rule: No such file or directory\n");
  EXPECT_EQ(applyIPSEngine(section(true, "ips")).message(),
            "nft load zyt_ips: exit status 1: "
            "Error: Could not process rule: No such file or directory\n");
  EXPECT_TRUE(tools.calls("systemctl").empty());

  test::StandIns bare;  // PATH led by a directory without the engine
  bare.prependToPath();
  test::setEnv("PATH", bare.dir() + ":/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(applyIPSEngine(section(true, "ids")).message(), "suricata not installed");
}

TEST_F(EngineApplyTest, TheFirstRulesetIsFetchedOnlyWhenMissing) {
  ASSERT_FALSE(applyIPSEngine(section(true, "ids")));
  EXPECT_TRUE(tools.calls("suricata-update").empty());
  root.write("/var/lib/suricata/rules/suricata.rules", "");
  tools.add("suricata-update", "no network\n", 1);
  ASSERT_FALSE(applyIPSEngine(section(true, "ids")));
  EXPECT_EQ(tools.calls("suricata-update"), (Calls{{"--no-test"}}));
  EXPECT_TRUE(logged("ips: suricata-update failed (continuing with existing rules): "
                     "exit status 1: no network\n"));
}

class EngineRouteTest : public EngineApplyTest {
 protected:
  std::string stored() const {
    json::Value doc;
    EXPECT_FALSE(json::parseWhole(root.read("/etc/zyt/config.json"), doc));
    return json::marshal(doc["firewall"]["ips"]);
  }
  test::SignedInCaller api;
};

TEST_F(EngineRouteTest, SavesTheSwitchAndModeAndAppliesInTheBackground) {
  auto r = api.call("GET", "/api/firewall/ips/engine");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"enabled":false,"mode":"ids","custom_rules":null,"installed":true,)"
                    R"("valid_modes":["ids","ips"]})"
                    "\n");
  for (const std::string mode : {"IPS", "", "bogus"}) {
    r = api.call("PUT", "/api/firewall/ips/engine", R"({"enabled":false,"mode":")" + mode + "\"}");
    EXPECT_EQ(r.body, "{\"saved\":true,\"applying\":true}\n");
    waitIPSApplyIdle();
    EXPECT_EQ(stored(), R"({"enabled":false,"mode":"ids"})") << mode;
  }
  for (const std::string body : {"", "[1]", R"({"enabled":"yes"})"}) {
    r = api.call("PUT", "/api/firewall/ips/engine", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, test::errorReply("invalid body"));
  }
  EXPECT_EQ(api.call("POST", "/api/firewall/ips/engine", "{}").status, 405);
  EXPECT_EQ(api.call("GET", "/api/firewall/ips/engine", "", false).status, 401);
}

TEST_F(EngineRouteTest, ASaveDuringAnApplyIsAppliedWhenItEnds) {
  // The first configuration test waits until the test lets it go.
  const std::string gate = root.path("/gate");
  tools.addScript("suricata", "while [ ! -e " + test::shellQuote(gate) + " ]; do sleep 0.02; done");
  api.call("PUT", "/api/firewall/ips/engine", R"({"enabled":true,"mode":"ips"})");
  const auto second = api.call("PUT", "/api/firewall/ips/engine", R"({"enabled":false,"mode":"ids"})");
  EXPECT_EQ(second.body, "{\"saved\":true,\"applying\":true}\n");
  EXPECT_TRUE(ipsApplyStatus().running);
  root.write("/gate", "");
  waitIPSApplyIdle();
  const Calls systemctl = tools.calls("systemctl");
  ASSERT_FALSE(systemctl.empty());
  EXPECT_EQ(systemctl.back(), (std::vector<std::string>{"stop", "suricata"}));
  EXPECT_EQ(tools.calls("suricata").size(), 2u);
  EXPECT_EQ(ipsApplyStatus().err, "");
}

TEST_F(EngineRouteTest, TheLastErrorIsKeptUntilTheNextApply) {
  tools.add("suricata", "bad\n", 1);
  api.call("PUT", "/api/firewall/ips/engine", R"({"enabled":true,"mode":"ids"})");
  waitIPSApplyIdle();
  EXPECT_EQ(ipsApplyStatus().err, "suricata config test failed: exit status 1: bad\n");
  EXPECT_TRUE(logged("ips: background apply failed: suricata config test failed"));
}

// Every tool an apply runs, failing in turn, for both states of the engine:
// the status page shows the failure, or names the step the apply went on
// past; an unsaid failure would read as an engine that applied.
TEST_F(EngineRouteTest, EveryToolTheApplyRunsShowsOnTheStatusPage) {
  // Missing: the first ruleset is fetched too.
  ASSERT_FALSE(removeFile(root.path("/var/lib/suricata/rules/suricata.rules")));
  const std::vector<std::string> programs = {"suricata", "systemctl", "nft", "suricata-update"};
  const auto apply = [&](const char* body) {
    ASSERT_EQ(api.call("PUT", "/api/firewall/ips/engine", body).status, 200);
    waitIPSApplyIdle();
  };
  for (const char* body : {R"({"enabled":true,"mode":"ips"})", R"({"enabled":false,"mode":"ids"})"}) {
    SCOPED_TRACE(body);
    const auto calls = test::callsOf(programs, [&] {
      apply(body);
      EXPECT_EQ(ipsApplyStatus().err, "");
    });
    ASSERT_GE(calls.size(), 3u);
    for (const auto& call : calls) {
      SCOPED_TRACE(call.text());
      test::StandIns failing;
      test::failOnly(failing, programs, call);
      apply(body);
      const json::Value status = test::parseJson(api.call("GET", "/api/firewall/ips/status").body);
      EXPECT_EQ(test::judgeReply(status, status["apply_error"] == "", call), "");
    }
  }
  // A failed restart stays on the page until an apply succeeds.
  {
    test::StandIns failing;
    failing.failOn("systemctl", {"restart", "suricata"}, "Job failed.\n");
    failing.prependToPath();
    apply(R"({"enabled":true,"mode":"ids"})");
  }
  json::Value status = test::parseJson(api.call("GET", "/api/firewall/ips/status").body);
  EXPECT_EQ(status["apply_error"], "systemctl restart suricata: exit status 1: Job failed.");
  apply(R"({"enabled":true,"mode":"ids"})");
  status = test::parseJson(api.call("GET", "/api/firewall/ips/status").body);
  EXPECT_EQ(status["apply_error"], "");
  EXPECT_FALSE(status.contains("apply_warnings"));
}

TEST_F(EngineApplyTest, StartUpRestartsOnlyWhenTheConfigurationChanged) {
  writeConfig(R"({"version": 2, "ips": {"enabled": true, "mode": "ips"}})");
  syncIPSOnStart();  // no file yet: written, so changed
  EXPECT_EQ(tools.calls("systemctl"), (Calls{{"daemon-reload"}, {"restart", "suricata"}}));
  EXPECT_EQ(tools.calls("nft"), (Calls{{"delete", "table", "inet", "zyt_ips"},
                                       {"-f", root.path("/tmp/zyt-ips.nft")}}));
  EXPECT_TRUE(logged("ips: suricata.yaml changed (upgrade); reapplying engine in \"ips\" mode"));
  EXPECT_TRUE(tools.calls("suricata").empty());  // no test, no custom rules
  EXPECT_FALSE(root.exists("/var/lib/suricata/rules/zyt-custom.rules"));

  syncIPSOnStart();  // the same bytes again
  EXPECT_EQ(tools.calls("systemctl").size(), 2u);

  writeConfig(R"({"version": 2, "ips": {"enabled": false, "mode": "ips"}})");
  root.write("/etc/suricata/suricata.yaml", "old\n");
  syncIPSOnStart();
  EXPECT_EQ(root.read("/etc/suricata/suricata.yaml"), "old\n");
  EXPECT_EQ(tools.calls("systemctl").size(), 2u);
}

}  // namespace
}  // namespace zyt::inspection
