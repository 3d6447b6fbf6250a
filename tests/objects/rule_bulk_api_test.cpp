// Rule copy and bulk changes, called through the API's route table.
#include "objects/api/rule_bulk_api.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/config_store.h"
#include "platform/json_value.h"
#include "support/api_call.h"
#include "support/object_api_test.h"

namespace zyt::objects {
namespace {

using firewall::FirewallRuleV2;

constexpr const char* kBulk = "/api/firewall/rules/bulk";

const std::string kRuleBulkApiFixture = R"({
  "firewall": {
    "rules": [
      {"id": "rule_a", "enabled": true, "position": 20, "action": "pass", "direction": "in",
       "ip_version": "ipv4", "protocol": "tcp", "source_zones": ["lan"],
       "source": {"kind": "any"}, "destination": {"kind": "host", "value": "10.0.0.5"},
       "destination_port": {"kind": "single", "port": 22}, "schedule": "sched_1",
       "description": "allow ssh", "group": "admin"},
      {"id": "rule_b", "enabled": false, "position": 30, "action": "block",
       "source": {"kind": "any"}, "destination": {"kind": "any"}},
      {"id": "rule_c", "enabled": true, "position": 10, "action": "pass",
       "source": {"kind": "any"}, "destination": {"kind": "any"}}
    ]
  },
  "other": {"keep": true}
})";

class RuleBulkApiTest : public test::ObjectApiTest {
 protected:
  RuleBulkApiTest() : ObjectApiTest(kRuleBulkApiFixture) {}
  static std::vector<FirewallRuleV2> rules() { return firewall::readFirewallConfigV2().rules; }
};

TEST_F(RuleBulkApiTest, RefusalsChangeNothing) {
  const std::string copyA = "/api/firewall/rules/copy/rule_a";
  expectRefusals({
      {"copy without a session", "POST", copyA, "", 401, "not authenticated", false},
      {"bulk without a session", "POST", kBulk, R"({"op":"delete","ids":["rule_a"]})", 401,
       "not authenticated", false},
      {"copy with GET", "GET", copyA, "", 405, "method not allowed"},
      {"copy of an unknown rule, other method", "PUT", "/api/firewall/rules/copy/nope", "", 405,
       "method not allowed"},
      {"copy of an unknown rule", "POST", "/api/firewall/rules/copy/nope", "", 404,
       "rule not found"},
      {"copy without an id", "POST", "/api/firewall/rules/copy/", "", 404, "rule not found"},
      {"the id as it stands", "POST", copyA + "/", "", 404, "rule not found"},
      {"bulk with GET", "GET", kBulk, "", 405, "method not allowed"},
      {"bulk, not JSON", "POST", kBulk, "op=delete", 400, "invalid body"},
      {"bulk, empty body", "POST", kBulk, "", 400, "invalid body"},
      {"bulk, ids not texts", "POST", kBulk, R"({"op":"delete","ids":[1]})", 400,
       "invalid body"},
      {"bulk, ids not a list", "POST", kBulk, R"({"op":"delete","ids":"rule_a"})", 400,
       "invalid body"},
      {"no ids", "POST", kBulk, R"({"op":"delete"})", 400, "no rule ids provided"},
      {"empty ids", "POST", kBulk, R"({"op":"delete","ids":[]})", 400, "no rule ids provided"},
      {"null body", "POST", kBulk, "null", 400, "no rule ids provided"},
      {"ids are checked before the op", "POST", kBulk, R"({"op":"remove"})", 400,
       "no rule ids provided"},
      {"unknown op", "POST", kBulk, R"({"op":"remove","ids":["rule_a"]})", 400,
       "op must be enable|disable|delete"},
      {"the op is compared exactly", "POST", kBulk, R"({"op":"Delete","ids":["rule_a"]})", 400,
       "op must be enable|disable|delete"},
      {"no op", "POST", kBulk, R"({"ids":["rule_a"]})", 400, "op must be enable|disable|delete"},
  });
}

TEST_F(RuleBulkApiTest, CopyAppendsTheRuleUnderANewId) {
  const FirewallRuleV2 source = rules()[0];
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const auto res = call("POST", "/api/firewall/rules/copy/rule_a");
    ASSERT_EQ(res.status, 201) << res.body;
    FirewallRuleV2 copy;
    ASSERT_FALSE(json::unmarshal(res.body, copy));
    ASSERT_TRUE(copy.id.starts_with("rule_")) << copy.id;
    EXPECT_EQ(copy.id.find_first_not_of("0123456789", 5), std::string::npos) << copy.id;
    EXPECT_EQ(copy.position, 25) << "both copies";
    EXPECT_EQ(copy.description, "(copy) allow ssh");
    FirewallRuleV2 want = source;
    want.id = copy.id;
    want.position = 25;
    want.description = "(copy) allow ssh";
    EXPECT_EQ(res.body, json::marshal(want) + "\n") << "every other field as the source's";
    ids.push_back(copy.id);
  }
  EXPECT_NE(ids[0], ids[1]);
  const auto after = rules();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[3].id, ids[0]) << "at the end";
  EXPECT_EQ(after[4].id, ids[1]);
  EXPECT_EQ(json::marshal(after[0]), json::marshal(source)) << "the source is untouched";
  EXPECT_EQ(after[1].position, 30) << "other positions stay";
  EXPECT_EQ(after[2].position, 10);
  EXPECT_NE(root.read(kConfig).find("\"keep\": true"), std::string::npos);

  // A disabled rule without a description stays disabled.
  const auto res = call("POST", "/api/firewall/rules/copy/rule_b");
  ASSERT_EQ(res.status, 201);
  FirewallRuleV2 copy;
  ASSERT_FALSE(json::unmarshal(res.body, copy));
  EXPECT_EQ(copy.description, "(copy) ");
  EXPECT_FALSE(copy.enabled);
  EXPECT_EQ(copy.position, 35);
}

TEST_F(RuleBulkApiTest, CopyOfTheLastPossiblePositionStaysLast) {
  root.write(kConfig, R"({"firewall":{"rules":[{"id":"x","position":9223372036854775805}]}})");
  const auto res = call("POST", "/api/firewall/rules/copy/x");
  ASSERT_EQ(res.status, 201);
  EXPECT_EQ(rules().back().position, INT64_MAX);
}

TEST_F(RuleBulkApiTest, BulkChanges) {
  struct Case {
    const char* name;
    std::string body;
    std::string reply;
    std::vector<std::string> wantIds;
    std::vector<bool> wantEnabled;
  };
  const Case cases[] = {
      {"disable counts every id sent", R"({"op":"disable","ids":["x","x","rule_a"]})",
       R"({"op":"disable","affected":3})",
       {"rule_a", "rule_b", "rule_c"},
       {false, false, true}},
      {"enable", R"({"op":"enable","ids":["rule_b","rule_c"]})", R"({"op":"enable","affected":2})",
       {"rule_a", "rule_b", "rule_c"},
       {true, true, true}},
      {"ids that match nothing still save", R"({"op":"enable","ids":["nope"]})",
       R"({"op":"enable","affected":1})",
       {"rule_a", "rule_b", "rule_c"},
       {true, false, true}},
      {"delete keeps the order of the rest", R"({"op":"delete","ids":["rule_a","rule_a"]})",
       R"({"op":"delete","affected":2})",
       {"rule_b", "rule_c"},
       {false, true}},
      {"delete every rule", R"({"op":"delete","ids":["rule_c","rule_b","rule_a"]})",
       R"({"op":"delete","affected":3})",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.write(kConfig, kRuleBulkApiFixture);
    const auto res = call("POST", kBulk, c.body);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, c.reply + "\n");
    std::vector<std::string> ids;
    std::vector<bool> enabled;
    for (const auto& r : rules()) {
      ids.push_back(r.id);
      enabled.push_back(r.enabled);
    }
    EXPECT_EQ(ids, c.wantIds);
    EXPECT_EQ(enabled, c.wantEnabled);
  }
  json::Value doc;
  ASSERT_FALSE(json::parseWhole(root.read(kConfig), doc));
  EXPECT_EQ(json::marshal(doc["firewall"]["rules"]), "[]") << "an empty list, not null";
  EXPECT_EQ(doc["other"], (json::Value{{"keep", true}}));
}

TEST_F(RuleBulkApiTest, UnreadableSectionIsNeverReplaced) {
  const std::string broken = R"({"firewall":{"rules":[{"id":"x","enabled":"yes"}]}})";
  root.write(kConfig, broken);
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/firewall/rules/copy/x", ""}, {kBulk, R"({"op":"delete","ids":["x"]})"}}) {
    const auto res = call("POST", target, body);
    EXPECT_EQ(res.status, 500) << target;
    EXPECT_NE(res.body.find("could not be read"), std::string::npos) << res.body;
    EXPECT_EQ(root.read(kConfig), broken);
  }
}

}  // namespace
}  // namespace zyt::objects
