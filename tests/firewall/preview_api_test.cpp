// The preview judged by the real nft in a private namespace: it checks the
// text an apply would load, so a live table never makes a good ruleset look
// bad, and a stored section it cannot read is refused, not shown as empty.
#include "firewall/api/preview_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http_helpers.h"
#include "support/api_call.h"
#include "core/sessions.h"
#include "platform/files.h"
#include "platform/json_value.h"
#include "platform/log.h"
#include "platform/process.h"
#include "firewall/alias_block_fixture.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::firewall {
namespace {

json::Value parse(const std::string& text) {
  json::Value v;
  EXPECT_FALSE(json::parseWhole(text, v)) << text;
  return v;
}

class PreviewApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    root_.write("/etc/zyt/config.json", aliasBlockConfig("10.0.0.0/8"));
    stand_.add("unbound-control", "");
    stand_.add("unbound-checkconf", "");
    stand_.prependToPath();
  }

  test::Response preview() const {
    return test::callApi("GET", "/api/firewall/preview", "", {{"Cookie", test::sessionCookie()}});
  }

  test::TempRoot root_;
  test::StandIns stand_;
};

RunResult nftLoad(const std::string& script) {
  RunOptions o;
  o.argv = {"nft", "-f", "-"};
  o.stdinData = script;
  o.combinedOutput = true;
  return runProcess(o);
}

TEST_F(PreviewApiTest, AnAliasEditOverlappingALiveElementIsJudgedAsTheApplyLoadsIt) {
  // The policy as an apply loads it: the alias set holds 10.0.0.0/8.
  const std::string live = parse(preview().body)["rendered_nft"];
  const RunResult loaded = nftLoad(live);
  ASSERT_FALSE(loaded.error) << loaded.out;

  // The edited entry lies inside the live one: merged into the live set nft
  // says "File exists"; as the replacement the apply loads it is fine.
  root_.write("/etc/zyt/config.json", aliasBlockConfig("10.1.0.0/16"));
  const test::Response res = preview();
  ASSERT_EQ(res.status, 200) << res.body;
  const json::Value v = parse(res.body);
  EXPECT_EQ(v["syntax_ok"], true) << v["syntax_output"];
  EXPECT_EQ(v["syntax_output"], "");
  EXPECT_EQ(v["rules_count"], 1);
  EXPECT_NE(v["rendered_nft"].get<std::string>().find("10.1.0.0/16"), std::string::npos);
  EXPECT_EQ(v["left_out"], json::Value::array());
}

// A script nft accepts can still leave rules out: the preview names them.
TEST_F(PreviewApiTest, TheRulesLeftOutAreNamed) {
  json::Value doc;
  ASSERT_FALSE(json::parseWhole(aliasBlockConfig("10.0.0.0/8"), doc));
  json::Value gone = doc["firewall"]["rules"][0];
  gone["id"] = "rule_gone";
  gone["source"]["name"] = "gone";
  doc["firewall"]["rules"].push_back(gone);
  doc["firewall"]["nat"] = {{{"id", "nat_pub3"},
                             {"enabled", true},
                             {"kind", "dnat"},
                             {"description", "to the web server"},
                             {"destination", {{"kind", "alias"}, {"name", "blocked"}}},
                             {"translated_address", "192.168.50.10"}}};
  root_.write("/etc/zyt/config.json", doc.dump(2));
  const test::Response res = preview();
  ASSERT_EQ(res.status, 200) << res.body;
  const json::Value v = parse(res.body);
  EXPECT_EQ(v["syntax_ok"], true) << v["syntax_output"];
  const json::Value& out = v["left_out"];
  ASSERT_EQ(out.size(), 2u) << res.body;
  EXPECT_EQ(out[0]["rule_id"], "rule_gone");
  EXPECT_EQ(out[0]["severity"], "critical");
  EXPECT_EQ(out[1]["rule_id"], "nat_pub3");
  EXPECT_EQ(out[1]["description"], "to the web server");
  EXPECT_EQ(out[1]["field"], "nat rule");
  EXPECT_EQ(out[1]["severity"], "critical");
  EXPECT_NE(out[1]["reason"].get<std::string>().find("destination kind \"alias\""),
            std::string::npos)
      << res.body;
}

TEST_F(PreviewApiTest, AStoredSectionThatCannotBeReadIsRefusedNotShownEmpty) {
  std::vector<std::string> log;
  setLogSink([&](std::string_view line) { log.emplace_back(line); });
  root_.write("/etc/zyt/config.json",
              R"({"firewall":{"version":2,"default_policy":{"input":false}}})");
  const test::Response res = preview();
  setLogSink(nullptr);
  EXPECT_EQ(res.status, 500);
  const std::string error = parse(res.body)["error"];
  EXPECT_TRUE(error.starts_with("the stored firewall section could not be read (json: cannot "
                                "unmarshal bool"))
      << error;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].ends_with("firewall preview: " + error + "\n")) << log[0];
}

}  // namespace
}  // namespace zyt::firewall
