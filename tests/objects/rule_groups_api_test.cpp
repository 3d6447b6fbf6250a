// The rule-groups routes, called through the API's route table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/config_store.h"
#include "platform/json.h"
#include "support/api_call.h"
#include "support/temp_root.h"

namespace zyt::objects {
namespace {

using test::kConfig;
constexpr const char* kList = "/api/firewall/rule-groups";
constexpr const char* kWeb = "/api/firewall/rule-groups/grp_web";

// Group web holds r1 (enabled) and r2 (disabled); r3 is in db, r4 in none.
const std::string kRuleGroupsApiFixture = R"({
  "firewall": {
    "rule_groups": [
      {"id": "grp_web", "name": "web", "description": "Web servers", "position": 1},
      {"id": "grp_db", "name": "db", "position": 2}
    ],
    "rules": [
      {"id": "r1", "enabled": true, "group": "web"},
      {"id": "r2", "enabled": false, "group": "web"},
      {"id": "r3", "enabled": true, "group": "db"},
      {"id": "r4", "enabled": true}
    ]
  },
  "other": {"keep": true}
})";

class RuleGroupsApiTest : public ::testing::Test {
 protected:
  void SetUp() override { root.write(kConfig, kRuleGroupsApiFixture); }
  test::Response call(const std::string& method, const std::string& target,
                         const std::string& body = "", bool signedIn = true) const {
    return api.call(method, target, body, signedIn);
  }
  // The group of each rule, in list order.
  static std::vector<std::string> ruleGroups() {
    std::vector<std::string> out;
    for (const auto& r : firewall::readFirewallConfigV2().rules) out.push_back(r.group);
    return out;
  }
  test::TempRoot root;
  test::SignedInCaller api;
};

TEST_F(RuleGroupsApiTest, RefusalsInTheirOrder) {
  const std::vector<test::RefusalCase> cases = {
      {"no session on the list", "GET", kList, "", 401, "not authenticated", false},
      {"no session on an unknown item", "DELETE", std::string(kList) + "/nope", "", 401,
       "not authenticated", false},
      {"other method on the list", "DELETE", kList, "", 405, "method not allowed"},
      {"empty body", "POST", kList, "", 400, "invalid body"},
      {"not JSON", "POST", kList, "{name", 400, "invalid body"},
      {"wrong type", "POST", kList, R"({"name":"x","position":"1"})", 400, "invalid body"},
      {"fraction into the position", "POST", kList, R"({"name":"x","position":1.5})", 400,
       "invalid body"},
      {"no name", "POST", kList, R"({"description":"d"})", 400, "group name required"},
      {"null body has no name", "POST", kList, "null", 400, "group name required"},
      {"blank name", "POST", kList, "{\"name\":\" \\t\\n\"}", 400, "group name required"},
      {"duplicate name", "POST", kList, R"({"name":"web"})", 409, "group name already exists"},
      {"unknown id", "PUT", std::string(kList) + "/nope", R"({"name":"x"})", 404,
       "group not found"},
      {"unknown id before the body", "PUT", std::string(kList) + "/nope", "{bad", 404,
       "group not found"},
      {"unknown id before the method", "GET", std::string(kList) + "/nope", "", 404,
       "group not found"},
      {"unknown id on delete", "DELETE", std::string(kList) + "/nope", "", 404,
       "group not found"},
      {"no id", "DELETE", std::string(kList) + "/", "", 404, "group not found"},
      {"the id as it stands", "DELETE", std::string(kWeb) + "/", "", 404, "group not found"},
      {"known id, other method", "POST", kWeb, "", 405, "method not allowed"},
      {"replace with a bad body", "PUT", kWeb, "[1]", 400, "invalid body"},
      {"replace onto another group's name", "PUT", kWeb, R"({"name":"db"})", 409,
       "group name already exists"},
  };
  test::expectRefusals(api, cases, [&] { EXPECT_EQ(root.read(kConfig), kRuleGroupsApiFixture); });
}

TEST_F(RuleGroupsApiTest, ListsTheStoredGroups) {
  const auto res = call("GET", kList);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"rule_groups":[{"id":"grp_web","name":"web","description":"Web servers",)"
            R"("position":1},{"id":"grp_db","name":"db","position":2}]})"
            "\n");

  // A section without groups has no list at all.
  root.write(kConfig, R"({"firewall":{}})");
  EXPECT_EQ(call("GET", kList).body, R"({"rule_groups":null})" "\n");
}

TEST_F(RuleGroupsApiTest, CreatePlacesAPositionZeroAfterTheOthers) {
  root.write(kConfig, R"({"firewall":{}})");
  struct Step {
    std::string body;
    int64_t position;
    std::string name;
  };
  const Step steps[] = {
      {R"({"id":"mine","name":"first"})", 1, "first"},
      {R"({"name":"second","position":7})", 7, "second"},
      {R"({"name":" third ","position":0,"description":"kept"})", 3, " third "},
      {R"({"name":"first "})", 4, "first "},  // another name: white space counts
  };
  std::vector<std::string> ids;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const auto res = call("POST", kList, s.body);
    ASSERT_EQ(res.status, 201) << res.body;
    RuleGroup got;
    ASSERT_FALSE(json::unmarshal(res.body, got));
    ASSERT_TRUE(got.id.starts_with("grp_")) << got.id;
    EXPECT_EQ(got.id.find_first_not_of("0123456789", 4), std::string::npos) << got.id;
    EXPECT_EQ(got.position, s.position);
    EXPECT_EQ(got.name, s.name);
    ids.push_back(got.id);
    EXPECT_EQ(json::marshal(firewall::readFirewallConfigV2().rule_groups.back()) + "\n",
              res.body)
        << "appended as answered";
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(firewall::readFirewallConfigV2().rule_groups.size(), 4u);
}

TEST_F(RuleGroupsApiTest, RenameReachesEveryRuleOfTheGroupAndDeleteReleasesThem) {
  // The body replaces the whole record: the omitted description and position
  // are gone, and the stored id stays.
  auto res = call("PUT", kWeb, R"({"id":"other","name":"dmz-servers"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"id":"grp_web","name":"dmz-servers","position":0})" "\n");
  EXPECT_EQ(ruleGroups(),
            (std::vector<std::string>{"dmz-servers", "dmz-servers", "db", ""}))
      << "enabled or not";
  EXPECT_EQ(firewall::readFirewallConfigV2().rule_groups[0].name, "dmz-servers") << "in place";

  // Keeping its own name is no duplicate.
  EXPECT_EQ(call("PUT", kWeb, R"({"name":"dmz-servers","position":5})").status, 200);

  // A group in use is deleted all the same.
  res = call("DELETE", kWeb);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"deleted":"grp_web"})" "\n");
  EXPECT_EQ(ruleGroups(), (std::vector<std::string>{"", "", "db", ""}));
  const auto cfg = firewall::readFirewallConfigV2();
  ASSERT_EQ(cfg.rule_groups.size(), 1u);
  EXPECT_EQ(cfg.rule_groups[0].id, "grp_db");
  EXPECT_EQ(call("DELETE", kWeb).status, 404);
  EXPECT_NE(root.read(kConfig).find("\"keep\": true"), std::string::npos);

  // With the last group gone the list key leaves the file.
  ASSERT_EQ(call("DELETE", "/api/firewall/rule-groups/grp_db").status, 200);
  EXPECT_EQ(root.read(kConfig).find("rule_groups"), std::string::npos);
  EXPECT_EQ(call("GET", kList).body, R"({"rule_groups":null})" "\n");
}

TEST_F(RuleGroupsApiTest, ReplaceAcceptsABlankNameWithoutPullingInUngroupedRules) {
  auto res = call("PUT", kWeb, R"({"name":"  "})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(ruleGroups(), (std::vector<std::string>{"  ", "  ", "db", ""}));

  // An empty name takes the rules out of every group; naming the group again
  // must not sweep every rule without a group into it.
  ASSERT_EQ(call("PUT", kWeb, R"({"name":""})").status, 200);
  EXPECT_EQ(ruleGroups(), (std::vector<std::string>{"", "", "db", ""}));
  ASSERT_EQ(call("PUT", kWeb, R"({"name":"web"})").status, 200);
  EXPECT_EQ(ruleGroups(), (std::vector<std::string>{"", "", "db", ""}));
}

TEST_F(RuleGroupsApiTest, UnreadableSectionIsNeverReplaced) {
  const std::string broken = R"({"firewall":{"rule_groups":[{"id":"grp_x","position":"1"}]}})";
  root.write(kConfig, broken);
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", kList}, {"PUT", "/api/firewall/rule-groups/grp_x"},
           {"DELETE", "/api/firewall/rule-groups/grp_x"}}) {
    const auto res = call(method, target, R"({"name":"x"})");
    EXPECT_EQ(res.status, 500) << method;
    EXPECT_NE(res.body.find("could not be read"), std::string::npos) << res.body;
    EXPECT_EQ(root.read(kConfig), broken);
  }
}

}  // namespace
}  // namespace zyt::objects
