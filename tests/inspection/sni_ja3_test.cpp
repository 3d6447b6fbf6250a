#include "inspection/sni_ja3.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/config_store.h"
#include "inspection/threat_outputs.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "platform/log.h"
#include "support/api_call.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace zyt::inspection {
namespace {

using Calls = std::vector<std::vector<std::string>>;
using test::kConfig;

struct ParsedRules {
  std::vector<std::string> sniNames;  // in file order
  std::map<int, std::string> sids;    // sid to the rule's content
  std::vector<std::string> lines;
};

// Reads back what the engine would: each rule's content and id.
ParsedRules parseRules(const std::string& text) {
  ParsedRules p;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    p.lines.push_back(line);
    if (!line.starts_with("drop tls")) continue;
    const size_t c = line.find("content:\"") + 9;
    const std::string content = line.substr(c, line.find("\";", c) - c);
    const int sid = std::stoi(line.substr(line.find("sid:") + 4));
    p.sids[sid] = content;
    if (line.find("tls.sni; dotprefix;") != std::string::npos) {
      EXPECT_EQ(content.front(), '.') << line;
      p.sniNames.push_back(content.substr(1));
    }
  }
  return p;
}

class SniJa3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    stand.add("suricatasc", "{\"return\":\"OK\"}\n");
    stand.prependToPath();
    root.write("/var/lib/suricata/rules/.keep", "");
    setLogSink([this](std::string_view line) { logs.emplace_back(line); });
  }
  void TearDown() override { setLogSink(nullptr); }

  // The SNI/JA3 and allowlist sections as JSON text.
  void configure(const std::string& sni, const std::string& allow = "[]") {
    root.write(kConfig, R"({"firewall":{"sni_ja3":)" + sni + R"(,"threat_intel":{"allowlist":)" + allow +
                            "}}}");
  }
  ParsedRules rules() { return parseRules(root.read(kSniRulesFile)); }

  test::TempRoot root;
  test::StandIns stand;
  std::vector<std::string> logs;
};

TEST_F(SniJa3Test, RulesFromThreatListsOverridesAndFingerprints) {
  root.write(kThreatDomainsFile,
             "# header\nserver:\n    local-zone: \"evil.example\" always_nxdomain\n"
             "    local-zone: \"cdn.good.example\" always_nxdomain\n"
             "    local-zone: \"Forced.Example\" always_nxdomain\n"
             "    local-zone: \"bad\\\"q.example\" always_nxdomain\n"
             "    local-zone: \"keep.allowed-parent.example\" always_nxdomain\n");
  root.write(kThreatURLFile, "http://Url.Example:8080/x\n\nhttps://evil.example/again\n");
  configure(R"({"enabled": true,
                "sni_override_allow": ["allowed-parent.example"],
                "sni_override_block": [" Forced.Example ", "keep.allowed-parent.example",
                                       "Good.Example", "forced.example"],
                "ja3": [
                  {"hash": "A0E9F5D64349FB13191BC781F81F42E1", "family": "Bad \"one\"; x", "enabled": true},
                  {"hash": "72a589da586844d7f0818ce684948eea", "family": "off", "enabled": false},
                  {"hash": "37f463bf4616ecd445d4a1937da06e19", "family": "T", "enabled": true}]})",
            R"([" GOOD.example "])");

  ASSERT_FALSE(regenerateSniRules());
  const ParsedRules p = rules();
  ASSERT_GE(p.lines.size(), 4u);
  EXPECT_EQ(p.lines[0], "# ZYT SNI/JA3 blocking rules \xe2\x80\x94 auto-generated, do not edit");
  EXPECT_TRUE(p.lines[1].starts_with("# Generated: "));
  EXPECT_EQ(p.lines[2], "# SNI count: 5, JA3 count: 2");
  EXPECT_EQ(p.lines[3], "");
  // Forced names first, in order (twice when listed twice); the subdomain of
  // an allowed parent is forced all the same, "good.example" is allowed exactly.
  ASSERT_EQ(p.sniNames.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(p.sniNames.begin(), p.sniNames.begin() + 3),
            (std::vector<std::string>{"forced.example", "keep.allowed-parent.example",
                                      "forced.example"}));
  EXPECT_EQ(std::set<std::string>(p.sniNames.begin() + 3, p.sniNames.end()),
            (std::set<std::string>{"evil.example", "url.example"}));
  EXPECT_EQ(p.sids.begin()->first, 9100001);
  EXPECT_EQ(p.sids.at(9200001), "a0e9f5d64349fb13191bc781f81f42e1");
  EXPECT_EQ(p.sids.at(9200002), "37f463bf4616ecd445d4a1937da06e19");
  EXPECT_NE(root.read(kSniRulesFile).find("msg:\"ZYT JA3 BLOCK Bad \\\"one\\\"\\; x\"; ja3.hash;"),
            std::string::npos);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "[sni-ja3] skipped 1 invalid names\n"), 1);

  EXPECT_EQ(stand.calls("suricatasc"),
            (Calls{{"-c", "reload-rules", root.path(kSuricataCommandSocket)}}));
  const SniJa3Stats st = readSniJa3Stats();
  EXPECT_EQ(st.sni_rules_active, 5);
  EXPECT_EQ(st.ja3_rules_active, 2);
  EXPECT_TRUE(st.last_generated.unixNano.has_value());
}

TEST_F(SniJa3Test, AtMostFiftyThousandNamesWithEveryForcedOne) {
  std::string zone = "server:\n";
  for (int i = 0; i < 60000; ++i) zone += "    local-zone: \"n" + std::to_string(i) + ".example\" x\n";
  root.write(kThreatDomainsFile, zone);
  configure(R"({"enabled": true, "sni_override_block": ["must.example"], "ja3": null})");
  ASSERT_FALSE(regenerateSniRules());
  const ParsedRules p = rules();
  ASSERT_EQ(p.sniNames.size(), 50000u);
  EXPECT_EQ(p.sniNames.front(), "must.example");
  EXPECT_EQ(p.sids.rbegin()->first, 9150000);
}

TEST_F(SniJa3Test, DisabledWritesThePlaceholderAndStillReloads) {
  configure(R"({"enabled": false, "ja3": null})");
  ASSERT_FALSE(regenerateSniRules());
  EXPECT_EQ(root.read(kSniRulesFile), "# SNI/JA3 blocking disabled\n");
  EXPECT_EQ(stand.calls("suricatasc").size(), 1u);
  EXPECT_FALSE(root.exists(kSniJa3StatsFile));

  stand.add("suricatasc", "Unable to connect to socket\n", 1);
  EXPECT_EQ(regenerateSniRules().message(),
            "suricatasc reload: exit status 1: Unable to connect to socket\n");
}

TEST_F(SniJa3Test, RuleFileJoinsTheEngineListOnce) {
  configure(R"({"enabled": true, "ja3": null})");
  const std::string yaml = "default-rule-path: /var/lib/suricata/rules\nrule-files:\n  - suricata.rules\n";
  root.write(kSuricataConfig, yaml);
  ASSERT_FALSE(regenerateSniRules());
  const std::string once =
      "default-rule-path: /var/lib/suricata/rules\nrule-files:\n  - zyt-sni.rules\n  - suricata.rules\n";
  EXPECT_EQ(root.read(kSuricataConfig), once);
  ASSERT_FALSE(regenerateSniRules());
  EXPECT_EQ(root.read(kSuricataConfig), once);

  root.write(kSuricataConfig, "vars: {}\n");
  ASSERT_FALSE(regenerateSniRules());
  EXPECT_EQ(root.read(kSuricataConfig), "vars: {}\n");
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "[sni-ja3] include warn: rule-files: not found in suricata.yaml\n"),
            1);
}

TEST_F(SniJa3Test, RouteRefusalsSaveNothingAndASaveRegenerates) {
  configure(R"({"enabled": true, "ja3": null})");
  const std::string before = root.read(kConfig);
  test::SignedInCaller api;
  const std::string path = "/api/firewall/sni-ja3";
  const std::vector<test::RefusalCase> cases = {
      {"31 chars", "PUT", path, R"({"ja3":[{"hash":"a0e9f5d64349fb13191bc781f81f42e"}]})", 400,
       "JA3 hash must be 32 hex chars: a0e9f5d64349fb13191bc781f81f42e"},
      {"letter g", "PUT", path, R"({"ja3":[{"hash":"g0e9f5d64349fb13191bc781f81f42e1"}]})", 400,
       "JA3 hash has non-hex char: g0e9f5d64349fb13191bc781f81f42e1"},
      {"family lines", "PUT", path,
       R"({"ja3":[{"hash":"a0e9f5d64349fb13191bc781f81f42e1","family":"a\nb"}]})", 400,
       "JA3 family must be one line: a\nb"},
      {"override", "PUT", path, R"({"sni_override_block":["bad\";x"]})", 400,
       "invalid SNI name: bad\";x"},
      {"allow override", "PUT", path, R"({"sni_override_allow":["x..y"]})", 400,
       "invalid SNI name: x..y"},
      {"body", "PUT", path, "[", 400, "invalid body"},
      {"regenerate method", "GET", path + "/regenerate", "", 405, "method not allowed"},
  };
  test::expectRefusals(api, cases, [&] {
    EXPECT_EQ(root.read(kConfig), before);
    EXPECT_FALSE(root.exists(kSniRulesFile));
  });

  // Each background run ends with its reload: wait for it, so that none
  // outlives this test's root.
  auto awaitReloads = [&](size_t n) {
    (void)test::waitUntil([&] { return stand.calls("suricatasc").size() >= n; });
    EXPECT_EQ(stand.calls("suricatasc").size(), n);
  };
  ASSERT_EQ(api.call("PUT", path, R"({"enabled":false})").body, "{\"saved\":true}\n");
  awaitReloads(1);
  EXPECT_EQ(root.read(kSniRulesFile), "# SNI/JA3 blocking disabled\n");
  const auto r = api.call("POST", path + "/regenerate");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "{\"regenerate\":\"started\"}\n");
  awaitReloads(2);

  // Blocks are counted from the event log, whatever the stored figure.
  writeSniJa3Stats(3, 1, {}, 99);
  root.write(kEveLog, "{\"alert\":{\"signature\":\"ZYT SNI BLOCK a.example\"}}\n{}\n"
                      "{\"alert\":{\"signature\":\"ZYT JA3 BLOCK Tor\"}}\n");
  const json::Value got = test::parseJson(api.call("GET", path).body);
  EXPECT_EQ(got["stats"], test::parseJson(R"({"sni_rules_active":3,"ja3_rules_active":1,
      "last_generated":"0001-01-01T00:00:00Z","blocks_today":2})"));
  EXPECT_EQ(got["enabled"], false);
  EXPECT_TRUE(got["ja3"].is_null());
}

TEST_F(SniJa3Test, SeedActsOnlyOnARecordNeverConfigured) {
  root.write(kConfig, R"({"firewall":{}})");
  ASSERT_FALSE(seedDefaultSniJa3());
  const auto s = firewall::readFirewallConfigV2().sni_ja3;
  EXPECT_TRUE(s.enabled);
  ASSERT_EQ(s.ja3.size(), 7u);
  EXPECT_FALSE(s.ja3[6].enabled);
  EXPECT_NE(root.read(kConfig).find("\"sni_override_allow\": []"), std::string::npos);
  // An emptied list with its overrides survives the next start.
  root.write(kConfig, R"({"firewall":{"sni_ja3":{"enabled":false,"ja3":[],
                         "sni_override_block":["mine.example"]}}})");
  const std::string before = root.read(kConfig);
  ASSERT_FALSE(seedDefaultSniJa3());
  EXPECT_EQ(root.read(kConfig), before);
}

TEST(SuricataEscapeContent, Table) {
  EXPECT_EQ(suricataEscapeContent(R"(a\b"c;d)"), R"(a\\b\"c\;d)");
  EXPECT_EQ(suricataEscapeContent("plain"), "plain");
}

}  // namespace
}  // namespace zyt::inspection
