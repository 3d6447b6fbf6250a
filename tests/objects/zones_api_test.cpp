// The zones routes, called through the API's route table.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/config_store.h"
#include "objects/zones.h"
#include "platform/json.h"
#include "support/object_api_test.h"

namespace zyt::objects {
namespace {

// Two built-in zones, two user zones; office is named by two rules (one of
// them twice in one list), lab by none.
const std::string kZonesApiFixture = R"({
  "firewall": {
    "zones": [
      {"id": "zone_builtin_lan", "name": "lan", "description": "Private trusted network",
       "interfaces": ["eth1"], "trust": "trusted", "builtin": true},
      {"id": "zone_builtin_wan", "name": "wan", "description": "Untrusted external network",
       "interfaces": ["eth0"], "trust": "untrusted", "builtin": true},
      {"id": "zone_office", "name": "office", "description": "Desks", "interfaces": ["eth2"],
       "trust": "trusted"},
      {"id": "zone_lab", "name": "lab", "interfaces": [], "trust": "dmz"}
    ],
    "rules": [
      {"id": "r1", "enabled": true, "source_zones": ["office", "lan", "office"],
       "destination_zones": ["wan"]},
      {"id": "r2", "enabled": false, "destination_zones": ["office"]},
      {"id": "r3", "enabled": true, "source_zones": ["lan"]}
    ]
  },
  "other": {"keep": true}
})";

class ZonesApiTest : public test::ObjectApiTest {
 protected:
  ZonesApiTest() : ObjectApiTest(kZonesApiFixture) {}
};

TEST_F(ZonesApiTest, RefusalsInTheirOrder) {
  const std::string list = "/api/firewall/zones";
  const std::string office = "/api/firewall/zones/zone_office";
  const std::string wan = "/api/firewall/zones/zone_builtin_wan";
  const std::string nameMsg = "zone name must match ^[a-z][a-z0-9_]{0,30}$";
  const std::string trustMsg = "trust must be one of: trusted, untrusted, dmz, vpn";
  expectRefusals({
      {"no session on the list", "GET", list, "", 401, "not authenticated", false},
      {"no session before 404", "PUT", "/api/firewall/zones/nope", "", 401, "not authenticated",
       false},
      {"no session on delete", "DELETE", office, "", 401, "not authenticated", false},
      {"other method on the list", "PATCH", list, "", 405, "method not allowed"},
      {"empty body", "POST", list, "", 400, "invalid body"},
      {"not JSON", "POST", list, "{zone", 400, "invalid body"},
      {"not an object", "POST", list, "[]", 400, "invalid body"},
      {"wrong type", "POST", list, R"({"name":"x","interfaces":"eth0"})", 400, "invalid body"},
      {"bad name", "POST", list, R"({"name":"Guest","trust":"trusted"})", 400, nameMsg},
      {"null body has no name", "POST", list, "null", 400, nameMsg},
      {"bad trust", "POST", list, R"({"name":"guest","trust":"high"})", 400, trustMsg},
      {"create validates before it looks for a duplicate", "POST", list,
       R"({"name":"office","trust":"high"})", 400, trustMsg},
      {"duplicate name", "POST", list, R"({"name":"office","trust":"dmz"})", 409,
       "zone name already exists"},
      {"duplicate of a built-in name", "POST", list, R"({"name":"wan","trust":"dmz"})", 409,
       "zone name already exists"},
      {"bad interface name on create", "POST", list,
       R"({"name":"guest","trust":"dmz","interfaces":["eth0","eth0\" } accept #"]})", 400,
       "invalid interface name \"eth0\\\" } accept #\": use 1 to 15 letters, digits or _.-:@+"},
      {"unknown id: 404 for every method", "GET", "/api/firewall/zones/nope", "", 404,
       "zone not found"},
      {"unknown id before the method", "PATCH", "/api/firewall/zones/nope", "", 404,
       "zone not found"},
      {"unknown id before the body", "PUT", "/api/firewall/zones/nope", "{bad", 404,
       "zone not found"},
      {"unknown id on delete", "DELETE", "/api/firewall/zones/nope", "", 404, "zone not found"},
      {"no id", "PUT", "/api/firewall/zones/", R"({"name":"x","trust":"dmz"})", 404,
       "zone not found"},
      {"the id as it stands", "DELETE", "/api/firewall/zones/zone_office/", "", 404,
       "zone not found"},
      {"known id, other method", "GET", office, "", 405, "method not allowed"},
      {"replace with a bad body", "PUT", office, "[1]", 400, "invalid body"},
      {"replace looks for a duplicate before it validates", "PUT", office,
       R"({"name":"lab","trust":"high"})", 409, "zone name already exists"},
      {"replace validates", "PUT", office, R"({"name":"office","trust":"high"})", 400, trustMsg},
      {"replace validates the name", "PUT", office, R"({"name":"Office","trust":"dmz"})", 400,
       nameMsg},
      {"bad interface name on replace", "PUT", office,
       R"({"name":"office","trust":"dmz","interfaces":["eth 2"]})", 400,
       "invalid interface name \"eth 2\": use 1 to 15 letters, digits or _.-:@+"},
      {"bad interface name on a built-in zone", "PUT", wan,
       R"({"interfaces":["sixteen-chars-xx"]})", 400,
       "invalid interface name \"sixteen-chars-xx\": use 1 to 15 letters, digits or _.-:@+"},
      {"built-in zones cannot be deleted", "DELETE", wan, "", 403, "cannot delete built-in zone"},
      {"a zone in use cannot be deleted; each rule counts once", "DELETE", office, "", 409,
       "zone is used by 2 rule(s)"},
  });
}

TEST_F(ZonesApiTest, ListsTheStoredZones) {
  const auto res = call("GET", "/api/firewall/zones");
  ASSERT_EQ(res.status, 200);
  const auto cfg = firewall::readFirewallConfigV2();
  EXPECT_EQ(res.body, R"({"zones":)" + json::marshal(cfg.zones) +
                          R"(,"valid_trust":["trusted","untrusted","dmz","vpn"]})" + "\n");
  EXPECT_NE(res.body.find(R"({"id":"zone_lab","name":"lab","interfaces":[],"trust":"dmz"})"),
            std::string::npos);
}

TEST_F(ZonesApiTest, CreateAppendsWithAnIdOfItsOwn) {
  const auto res = call("POST", "/api/firewall/zones",
                        R"({"id":"mine","name":"guest","trust":"untrusted","builtin":true,)"
                        R"("description":"Visitors"} trailing)");
  ASSERT_EQ(res.status, 201) << res.body;
  Zone got;
  ASSERT_FALSE(json::unmarshal(res.body, got));
  ASSERT_TRUE(got.id.starts_with("zone_")) << got.id;
  const std::string digits = got.id.substr(5);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << got.id;
  EXPECT_EQ(res.body, R"({"id":")" + got.id +
                          R"(","name":"guest","description":"Visitors","interfaces":null,)"
                          R"("trust":"untrusted"})" + "\n");
  const auto cfg = firewall::readFirewallConfigV2();
  ASSERT_EQ(cfg.zones.size(), 5u);
  EXPECT_EQ(json::marshal(cfg.zones.back()) + "\n", res.body) << "appended as answered";
  EXPECT_NE(root.read(kConfig).find("\"keep\": true"), std::string::npos);
}

TEST_F(ZonesApiTest, ReplaceOfABuiltinZoneKeepsNameAndTrust) {
  const auto res = call("PUT", "/api/firewall/zones/zone_builtin_wan",
                        R"({"id":"x","name":"outside","trust":"trusted","builtin":false,)"
                        R"("description":"Fibre","interfaces":["eth9","eth0"]})");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string want =
      R"({"id":"zone_builtin_wan","name":"wan","description":"Fibre",)"
      R"("interfaces":["eth9","eth0"],"trust":"untrusted","builtin":true})";
  EXPECT_EQ(res.body, want + "\n");
  const auto cfg = firewall::readFirewallConfigV2();
  ASSERT_EQ(cfg.zones.size(), 4u);
  EXPECT_EQ(json::marshal(cfg.zones[1]), want) << "in place";
  EXPECT_EQ(cfg.rules[0].destination_zones, std::vector<std::string>{"wan"});
}

TEST_F(ZonesApiTest, RenameReachesEveryRule) {
  // The body replaces the whole record: the omitted description is gone, and
  // a user zone cannot make itself built in.
  const auto res = call("PUT", "/api/firewall/zones/zone_office",
                        R"({"name":"branch","trust":"dmz","builtin":true,"interfaces":["eth2"]})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body,
            R"({"id":"zone_office","name":"branch","interfaces":["eth2"],"trust":"dmz"})" "\n");
  const auto cfg = firewall::readFirewallConfigV2();
  ASSERT_EQ(cfg.zones.size(), 4u);
  EXPECT_EQ(cfg.zones[2].name, "branch");
  using S = std::vector<std::string>;
  EXPECT_EQ(cfg.rules[0].source_zones, (S{"branch", "lan", "branch"}));
  EXPECT_EQ(cfg.rules[0].destination_zones, S{"wan"});
  EXPECT_EQ(cfg.rules[1].destination_zones, S{"branch"}) << "disabled rules too";
  EXPECT_EQ(cfg.rules[2].source_zones, S{"lan"});

  // Keeping its own name is no duplicate.
  EXPECT_EQ(call("PUT", "/api/firewall/zones/zone_office", R"({"name":"branch","trust":"vpn"})")
                .status,
            200);
}

TEST_F(ZonesApiTest, DeleteAnswersTheIdAsGiven) {
  const auto res = call("DELETE", "/api/firewall/zones/zone_lab");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"deleted":"zone_lab"})" "\n");
  const auto cfg = firewall::readFirewallConfigV2();
  ASSERT_EQ(cfg.zones.size(), 3u);
  EXPECT_EQ(cfg.zones[2].name, "office") << "the others keep their order";
  EXPECT_EQ(call("DELETE", "/api/firewall/zones/zone_lab").status, 404);
}

TEST_F(ZonesApiTest, UnreadableSectionIsNeverReplaced) {
  const std::string broken = R"({"firewall":{"zones":[{"id":"zone_x","name":7}]}})";
  root.write(kConfig, broken);
  const std::string body = R"({"name":"guest","trust":"dmz"})";
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/firewall/zones"},
           {"PUT", "/api/firewall/zones/zone_x"},
           {"DELETE", "/api/firewall/zones/zone_x"}}) {
    const auto res = call(method, target, body);
    EXPECT_EQ(res.status, 500) << method;
    EXPECT_NE(res.body.find("could not be read"), std::string::npos) << res.body;
    EXPECT_EQ(root.read(kConfig), broken);
  }
}

TEST_F(ZonesApiTest, ConcurrentCreationsAllLand) {
  constexpr int kThreads = 32;
  std::vector<int> statuses(kThreads);
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const auto res = call("POST", "/api/firewall/zones",
                            R"({"name":"z)" + std::to_string(i) + R"(","trust":"dmz"})");
      statuses[i] = res.status;
      Zone z;
      if (!json::unmarshal(res.body, z)) ids[i] = z.id;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(statuses[i], 201) << i;

  const auto cfg = firewall::readFirewallConfigV2();
  ASSERT_EQ(cfg.zones.size(), 4u + kThreads);
  std::set<std::string> storedIds, names;
  for (const Zone& z : cfg.zones) {
    storedIds.insert(z.id);
    names.insert(z.name);
  }
  EXPECT_EQ(storedIds.size(), cfg.zones.size()) << "distinct ids";
  EXPECT_EQ(names.size(), cfg.zones.size());
  for (const auto& id : ids) EXPECT_TRUE(storedIds.contains(id)) << id;
}

}  // namespace
}  // namespace zyt::objects
