// The gateway, gateway-group and interface routes, called through the API's
// route table in a namespace of their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/config_store.h"
#include "objects/gateways.h"
#include "objects/routing_fixture.h"
#include "platform/json_value.h"
#include "support/api_call.h"
#include "support/temp_root.h"

namespace zyt::objects {
namespace {

// wan2 holds the first mark, wan3 the third; wan2 is named by two rules'
// gateway, wan3 only by two rules' reply-to and by a group.
const std::string kGatewaysApiFixture = R"({
  "firewall": {
    "gateways": [
      {"id": "gw_1", "name": "wan2", "interface": "v0", "next_hop_ip": "192.0.2.1",
       "fwmark": 4096, "table_id": 1000},
      {"id": "gw_3", "name": "wan3", "interface": "w0", "next_hop_ip": "198.51.100.1",
       "fwmark": 4098, "table_id": 1002}
    ],
    "gateway_groups": [
      {"id": "gwgrp_1", "name": "pair", "mode": "failover", "members": ["wan2", "wan3"]}
    ],
    "rules": [
      {"id": "r1", "gateway": "wan2"},
      {"id": "r2", "gateway": "wan2", "reply_to": "wan3"},
      {"id": "r3", "reply_to": "wan3"}
    ]
  },
  "other": {"keep": true}
})";

class GatewaysApiTest : public test::RoutingApiTest {
 protected:
  GatewaysApiTest() : RoutingApiTest(kGatewaysApiFixture) {}
};

TEST_F(GatewaysApiTest, RefusalsInTheirOrderChangeNothing) {
  const std::string list = "/api/firewall/gateways";
  const std::string wan2 = "/api/firewall/gateways/gw_1";
  const std::string groups = "/api/firewall/gateway-groups";
  const std::string pair = "/api/firewall/gateway-groups/gwgrp_1";
  const std::string nameMsg = "name must match ^[a-z][a-z0-9_]{0,30}$";
  expectRefusals({
      {"no session", "GET", list, "", 401, "not authenticated", false},
      {"no session on an item", "DELETE", wan2, "", 401, "not authenticated", false},
      {"no session on groups", "GET", groups, "", 401, "not authenticated", false},
      {"no session on the listing", "GET", "/api/firewall/interfaces", "", 401,
       "not authenticated", false},
      {"bad body", "POST", list, "{", 400, "invalid body"},
      {"wrong type", "POST", list, R"({"name":"x","fwmark":"1"})", 400, "invalid body"},
      {"blank name", "POST", list, R"({"name":" ","interface":"v0"})", 400,
       "gateway name required"},
      {"upper case", "POST", list, R"({"name":"WAN2","interface":"v0"})", 400, nameMsg},
      {"no interface", "POST", list, R"({"name":"wan4","next_hop_ip":"192.0.2.1"})", 400,
       "interface required"},
      {"interface with a quote", "POST", list,
       R"({"name":"wan4","interface":"v0\" x","next_hop_ip":"192.0.2.1"})", 400,
       "invalid interface name \"v0\\\" x\": use 1 to 15 letters, digits or _.-:@+, not "
       "beginning with \"-\""},
      {"bad next hop", "POST", list,
       R"({"name":"wan4","interface":"v0","next_hop_ip":"192.0.2.1 table 254"})", 400,
       "next_hop_ip is not a valid IP"},
      {"validation before the duplicate", "POST", list, R"({"name":"wan2","interface":"v0"})",
       400, "next_hop_ip is not a valid IP"},
      {"duplicate name", "POST", list,
       R"({"name":"wan2","interface":"v0","next_hop_ip":"192.0.2.9"})", 409,
       "gateway name already exists"},
      {"empty id, any method", "GET", "/api/firewall/gateways/", "", 400, "missing gateway id"},
      {"empty id on replace", "PUT", "/api/firewall/gateways/", "{", 400, "missing gateway id"},
      {"empty id on delete", "DELETE", "/api/firewall/gateways/", "", 400, "missing gateway id"},
      {"unknown id before the body", "PUT", "/api/firewall/gateways/nope", "{", 404,
       "gateway not found"},
      {"unknown id before the method", "PATCH", "/api/firewall/gateways/nope", "", 404,
       "gateway not found"},
      {"known id, other method", "GET", wan2, "", 405, "method not allowed"},
      {"replace with a bad body", "PUT", wan2, "[", 400, "invalid body"},
      {"replace: the name of another before validation", "PUT", wan2, R"({"name":"wan3"})", 409,
       "gateway name already exists"},
      {"replace validates", "PUT", wan2, R"({"name":"wan2","interface":"v0"})", 400,
       "next_hop_ip is not a valid IP"},
      {"in use by two rules' gateway", "DELETE", wan2, "", 409, "gateway is used by 2 rule(s)"},
      {"in use by two rules' reply-to", "DELETE", "/api/firewall/gateways/gw_3", "", 409,
       "gateway is used by 2 rule(s)"},
      {"group: bad body", "POST", groups, "1", 400, "invalid body"},
      {"group: bad name", "POST", groups, R"({"name":"Pair","mode":"x"})", 400, nameMsg},
      {"group: bad mode", "POST", groups, R"({"name":"pair2","mode":"round_robin"})", 400,
       "mode must be failover or load_balance"},
      {"group: unknown member, escaped", "POST", groups,
       R"({"name":"pair","mode":"failover","members":["wan2","wan\"9"]})", 400,
       "unknown gateway \"wan\\\"9\""},
      {"group: duplicate name", "POST", groups, R"({"name":"pair","mode":"load_balance"})", 409,
       "group name already exists"},
      {"group: empty id is an id like any other", "PUT", groups + "/", "{}", 404,
       "group not found"},
      {"group: unknown id before the body", "PUT", groups + "/nope", "{", 404, "group not found"},
      {"group: other method", "GET", pair, "", 405, "method not allowed"},
      {"group: replace with a bad body", "PUT", pair, "[", 400, "invalid body"},
  });
}

TEST_F(GatewaysApiTest, MarksComeFromThePoolLowestFirst) {
  const std::string body =
      R"({"id":"mine","name":"wan4","interface":"v0","next_hop_ip":"::ffff:192.0.2.7",)"
      R"("fwmark":5,"table_id":7})";
  auto res = call("POST", "/api/firewall/gateways", body);
  ASSERT_EQ(res.status, 201) << res.body;
  GatewayDef got;
  ASSERT_FALSE(json::unmarshal(res.body, got));
  EXPECT_TRUE(got.id.starts_with("gw_")) << got.id;
  EXPECT_NE(got.id, "gw_1");
  EXPECT_EQ(res.body, R"({"id":")" + got.id +
                          R"(","name":"wan4","interface":"v0","next_hop_ip":"192.0.2.7",)"
                          R"("fwmark":4097,"table_id":1001})" "\n");
  auto cfg = firewall::readFirewallConfigV2();
  ASSERT_EQ(cfg.gateways.size(), 3u);
  EXPECT_EQ(json::marshal(cfg.gateways[2]) + "\n", res.body);

  // A replace keeps id, mark and table whatever the body says; a rename
  // reaches the rules, or they would lose their routing at the next load.
  res = call("PUT", "/api/firewall/gateways/gw_1",
             R"({"id":"x","name":"fibre","interface":"w0","next_hop_ip":"::ffff:198.51.100.9",)"
             R"("fwmark":5,"table_id":7})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body,
            R"({"id":"gw_1","name":"fibre","interface":"w0","next_hop_ip":"198.51.100.9",)"
            R"("fwmark":4096,"table_id":1000})" "\n");
  cfg = firewall::readFirewallConfigV2();
  EXPECT_EQ(json::marshal(cfg.gateways[0]) + "\n", res.body) << "in place";
  EXPECT_EQ(cfg.rules[0].gateway, "fibre");
  EXPECT_EQ(cfg.rules[1].gateway, "fibre");
  EXPECT_EQ(cfg.rules[1].reply_to, "wan3");

  // Deleting frees the mark for the next creation; a group does not hold a
  // deletion back (the reply-to rules go first).
  for (auto& rule : cfg.rules) rule.reply_to.clear();
  ASSERT_FALSE(firewall::writeFirewallConfigV2(cfg));
  res = call("DELETE", "/api/firewall/gateways/gw_3");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"deleted":"gw_3"})" "\n");
  res = call("POST", "/api/firewall/gateways",
             R"({"name":"wan5","interface":"w0","next_hop_ip":"2001:db8:2::1"})");
  ASSERT_EQ(res.status, 201) << res.body;
  ASSERT_FALSE(json::unmarshal(res.body, got));
  EXPECT_EQ(got.fwmark, 0x1002u);
  EXPECT_EQ(got.table_id, 1002);
  EXPECT_NE(root.read(kConfig).find("\"keep\": true"), std::string::npos);
}

TEST_F(GatewaysApiTest, AFullPoolRefusesTheNextGateway) {
  json::Value gws = json::Value::array();
  for (int i = 0; i < 4096; ++i) {
    gws.push_back({{"id", "gw_" + std::to_string(i)},
                   {"name", "g" + std::to_string(i)},
                   {"interface", "v0"},
                   {"next_hop_ip", "192.0.2.1"},
                   {"fwmark", 0x1000 + i},
                   {"table_id", 1000 + i}});
  }
  const std::string full = json::Value{{"firewall", {{"gateways", gws}}}}.dump(2);
  root.write(kConfig, full);
  const auto res = call("POST", "/api/firewall/gateways",
                        R"({"name":"one_more","interface":"v0","next_hop_ip":"192.0.2.1"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, test::errorReply("fwmark pool exhausted"));
  EXPECT_EQ(root.read(kConfig), full);
}

TEST_F(GatewaysApiTest, TheListShowsTheSystemsOwnGatewaysNotConfiguredOnes) {
  test::mustIp({"route", "add", "default", "via", "192.0.2.1", "dev", "v0", "metric", "100"});
  test::mustIp({"route", "add", "default", "via", "198.51.100.7", "dev", "w0", "metric", "200"});
  const auto res = call("GET", "/api/firewall/gateways");
  ASSERT_EQ(res.status, 200);
  const auto cfg = firewall::readFirewallConfigV2();
  std::string configured = json::marshal(cfg.gateways);
  configured.pop_back();  // the closing bracket
  EXPECT_EQ(res.body, R"({"gateways":)" + configured +
                          R"(,{"id":"auto_w0","name":"auto_w0","interface":"w0",)"
                          R"("next_hop_ip":"198.51.100.7","fwmark":0,"table_id":0}]})" "\n");
  // Nothing detected nor configured: an empty list, not null.
  root.write(kConfig, R"({"firewall": {}})");
  test::mustIp({"route", "flush", "table", "main"});
  EXPECT_EQ(call("GET", "/api/firewall/gateways").body, R"({"gateways":[]})" "\n");
}

TEST_F(GatewaysApiTest, GroupsAreCheckedOnCreateOnly) {
  auto res = call("GET", "/api/firewall/gateway-groups");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"gateway_groups":[{"id":"gwgrp_1","name":"pair","mode":"failover",)"
            R"("members":["wan2","wan3"]}],"valid_modes":["failover","load_balance"]})" "\n");
  res = call("POST", "/api/firewall/gateway-groups",
             R"({"id":"x","name":"solo","mode":"load_balance","members":["wan3","wan3"]})");
  ASSERT_EQ(res.status, 201) << res.body;
  GatewayGroup got;
  ASSERT_FALSE(json::unmarshal(res.body, got));
  EXPECT_TRUE(got.id.starts_with("gwgrp_")) << got.id;
  EXPECT_EQ(res.body, R"({"id":")" + got.id +
                          R"(","name":"solo","mode":"load_balance","members":["wan3","wan3"]})"
                          "\n");
  res = call("POST", "/api/firewall/gateway-groups", R"({"name":"empty","mode":"failover"})");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_NE(res.body.find(R"("members":null)"), std::string::npos);

  // A replace stores what it is sent.
  res = call("PUT", "/api/firewall/gateway-groups/gwgrp_1",
             R"({"id":"y","name":"Bad Name","mode":"random","members":["nobody"]})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"id":"gwgrp_1","name":"Bad Name","mode":"random",)"
                      R"("members":["nobody"]})" "\n");
  res = call("DELETE", "/api/firewall/gateway-groups/gwgrp_1");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"deleted":"gwgrp_1"})" "\n");
  EXPECT_EQ(firewall::readFirewallConfigV2().gateway_groups.size(), 2u);
}

TEST_F(GatewaysApiTest, TheInterfaceListingAnswersEveryMethod) {
  for (const char* method : {"GET", "POST"}) {
    const auto res = call(method, "/api/firewall/interfaces");
    ASSERT_EQ(res.status, 200) << res.body;
    json::Value v;
    ASSERT_FALSE(json::parseWhole(res.body, v));
    std::vector<std::string> names;
    for (const auto& i : v["interfaces"]) names.push_back(i["name"].get<std::string>());
    EXPECT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], "lo");
    EXPECT_NE(res.body.find(R"("networks":["192.0.2.2/24","2001:db8:1::2/64")"),
              std::string::npos)
        << res.body;
  }
}

}  // namespace
}  // namespace zyt::objects
