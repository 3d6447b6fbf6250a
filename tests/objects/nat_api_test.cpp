// The NAT rules routes, called through the API's route table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/config_store.h"
#include "platform/json.h"
#include "support/api_call.h"
#include "support/object_api_test.h"

namespace zyt::objects {
namespace {

using firewall::FirewallConfigV2;
using firewall::FirewallRuleV2;

constexpr const char* kList = "/api/firewall/nat";

// One port forward with its automatic rule, one masquerade without, and a
// user rule between them.
const std::string kNatApiFixture = R"({
  "firewall": {
    "rules": [
      {"id": "r1", "enabled": true, "action": "pass"},
      {"id": "autonat_1", "enabled": true, "action": "pass", "description": "Auto: NAT dnat rule"},
      {"id": "r2", "enabled": true, "action": "block"}
    ],
    "nat": [
      {"id": "nat_fwd", "enabled": true, "kind": "dnat", "protocol": "tcp",
       "source": {"kind": "any"}, "destination": {"kind": "any"}, "dest_port": "443",
       "translated_address": "10.0.0.5", "auto_firewall_rule": true, "auto_rule_id": "autonat_1"},
      {"id": "nat_masq", "enabled": true, "kind": "snat", "interface": "eth1",
       "source": {"kind": "network", "value": "192.168.1.0/24"}, "destination": {"kind": "any"}}
    ]
  },
  "other": {"keep": true}
})";

class NATApiTest : public test::ObjectApiTest {
 protected:
  NATApiTest() : ObjectApiTest(kNatApiFixture) {}
  static std::vector<std::string> ruleIds() {
    std::vector<std::string> ids;
    for (const FirewallRuleV2& r : firewall::readFirewallConfigV2().rules) ids.push_back(r.id);
    return ids;
  }
};

using test::errorReply;

TEST_F(NATApiTest, RefusalsInTheirOrderLeaveTheFileAlone) {
  const std::string fwd = "/api/firewall/nat/nat_fwd";
  expectRefusals({
      {"no session", "GET", kList, "", 401, "not authenticated", false},
      {"no session before 404", "PUT", "/api/firewall/nat/nope", "", 401, "not authenticated",
       false},
      {"other method on the list", "PATCH", kList, "", 405, "method not allowed"},
      {"not JSON", "POST", kList, "{", 400, "invalid body"},
      {"wrong type", "POST", kList, R"({"kind":"dnat","enabled":"yes"})", 400, "invalid body"},
      {"kind in capitals", "POST", kList, R"({"kind":"DNAT"})", 400, R"(invalid nat kind "DNAT")"},
      {"dnat without address", "POST", kList, R"({"kind":"dnat"})", 400,
       "translated_address required for dnat"},
      {"interface with a quote", "POST", kList,
       R"({"kind":"snat","interface":"eth0\" accept"})", 400,
       R"(interface "eth0\" accept" is not a valid interface name (1 to 15 letters, digits or _.-:@+))"},
      {"port out of range", "POST", kList,
       R"({"kind":"dnat","translated_address":"10.0.0.5","dest_port":"70000"})", 400,
       R"(dest_port "70000" must be ports 1-65535 or ranges a-b of them, separated by commas)"},
      {"network with host bits", "POST", kList,
       R"({"kind":"snat","source":{"kind":"network","value":"192.168.1.1/24"}})", 400,
       R"(source network "192.168.1.1/24" has host bits set; use 192.168.1.0/24)"},
      {"families mixed", "POST", kList,
       R"({"kind":"dnat","translated_address":"2001:db8::1","destination":{"kind":"host","value":"203.0.113.1"}})",
       400, "NAT rule mixes address families: translated_address is IPv6 but destination is IPv4"},
      {"alias destination of a port forward", "POST", kList,
       R"({"kind":"dnat","translated_address":"192.168.50.10","destination":{"kind":"alias","name":"pub3"}})",
       400,
       R"(destination kind "alias" cannot be written in the NAT table, which would then )"
       R"(translate every address on that side; use a host or network endpoint)"},
      {"translated port with protocol any", "POST", kList,
       R"({"kind":"dnat","translated_address":"10.0.0.5","translated_port":"80"})", 400,
       "translated_port needs protocol tcp, udp or tcp/udp"},
      {"unknown id, GET", "GET", "/api/firewall/nat/nope", "", 404, "NAT rule not found"},
      {"unknown id before the body", "PUT", "/api/firewall/nat/nope", "{", 404,
       "NAT rule not found"},
      {"unknown id on delete", "DELETE", "/api/firewall/nat/nope", "", 404, "NAT rule not found"},
      {"empty id", "DELETE", "/api/firewall/nat/", "", 404, "NAT rule not found"},
      {"known id, other method", "GET", fwd, "", 405, "method not allowed"},
      {"replace with a bad body", "PUT", fwd, "[1]", 400, "invalid body"},
      {"replace validates", "PUT", fwd, R"({"kind":"hairpin"})", 400,
       "translated_address required for hairpin"},
  });
}

TEST_F(NATApiTest, ListsWithTheKinds) {
  const auto res = call("GET", kList);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"nat":)" + json::marshal(firewall::readFirewallConfigV2().nat) +
                          R"(,"valid_kinds":["snat","dnat","one_to_one","hairpin"]})" "\n");

  root.write(kConfig, R"({"firewall": {"nat": null}})");
  EXPECT_EQ(call("GET", kList).body,
            R"({"nat":[],"valid_kinds":["snat","dnat","one_to_one","hairpin"]})" "\n");
}

TEST_F(NATApiTest, CreateStoresDefaultsAndTheAutomaticRule) {
  // A client's id and auto_rule_id are never taken.
  auto res = call("POST", kList,
                  R"({"id":"mine","enabled":true,"kind":"snat","auto_rule_id":"r1"})");
  ASSERT_EQ(res.status, 201) << res.body;
  objects::NATRule got;
  ASSERT_FALSE(json::unmarshal(res.body, got));
  EXPECT_TRUE(got.id.starts_with("nat_")) << got.id;
  EXPECT_EQ(res.body, R"({"id":")" + got.id +
                          R"(","enabled":true,"position":0,"kind":"snat","protocol":"any",)"
                          R"("source":{"kind":"any"},"destination":{"kind":"any"}})" "\n");
  EXPECT_EQ(ruleIds(), (std::vector<std::string>{"r1", "autonat_1", "r2"}));

  res = call("POST", kList,
             R"({"enabled":false,"kind":"dnat","protocol":"tcp","interface":"eth0",)"
             R"("translated_address":"10.0.0.9","translated_port":"8080-8090",)"
             R"("auto_firewall_rule":true})");
  ASSERT_EQ(res.status, 201) << res.body;
  ASSERT_FALSE(json::unmarshal(res.body, got));
  const FirewallConfigV2 cfg = firewall::readFirewallConfigV2();
  ASSERT_EQ(cfg.nat.size(), 4u);
  EXPECT_EQ(json::marshal(cfg.nat.back()) + "\n", res.body);
  ASSERT_EQ(cfg.rules.size(), 4u);
  const FirewallRuleV2& a = cfg.rules.back();
  EXPECT_EQ(got.auto_rule_id, a.id);
  EXPECT_FALSE(a.enabled) << "the automatic rule takes the NAT rule's state";
  EXPECT_EQ(a.interfaces, std::vector<std::string>{"eth0"});
  ASSERT_TRUE(a.destination_port);
  EXPECT_EQ(a.destination_port->from, 8080);
  EXPECT_EQ(a.destination_port->to, 8090);
  EXPECT_NE(root.read(kConfig).find("\"keep\": true"), std::string::npos);
}

TEST_F(NATApiTest, ReplaceRenewsTheAutomaticRuleAndDeleteRemovesIt) {
  auto res = call("PUT", "/api/firewall/nat/nat_fwd",
                  R"({"id":"other","enabled":true,"kind":"dnat","protocol":"tcp",)"
                  R"("translated_address":"10.0.0.6","auto_firewall_rule":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  FirewallConfigV2 cfg = firewall::readFirewallConfigV2();
  ASSERT_EQ(cfg.nat.size(), 2u);
  EXPECT_EQ(cfg.nat[0].id, "nat_fwd") << "in place, with its id";
  EXPECT_EQ(cfg.nat[0].translated_address, "10.0.0.6");
  ASSERT_EQ(cfg.rules.size(), 3u);
  EXPECT_EQ(cfg.rules[1].id, "r2") << "the old automatic rule is gone";
  EXPECT_EQ(cfg.nat[0].auto_rule_id, cfg.rules[2].id) << "a new one at the end";
  EXPECT_NE(cfg.rules[2].id, "autonat_1");
  EXPECT_EQ(cfg.rules[2].destination.value, "10.0.0.6");

  // Without the flag no automatic rule is kept.
  res = call("PUT", "/api/firewall/nat/nat_fwd",
             R"({"enabled":true,"kind":"dnat","translated_address":"10.0.0.6"})");
  ASSERT_EQ(res.status, 200) << res.body;
  cfg = firewall::readFirewallConfigV2();
  EXPECT_EQ(cfg.nat[0].auto_rule_id, "");
  EXPECT_EQ(ruleIds(), (std::vector<std::string>{"r1", "r2"}));

  // Deleting the port forward of the fixture takes its automatic rule along.
  root.write(kConfig, kNatApiFixture);
  res = call("DELETE", "/api/firewall/nat/nat_fwd");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"deleted":"nat_fwd"})" "\n");
  cfg = firewall::readFirewallConfigV2();
  ASSERT_EQ(cfg.nat.size(), 1u);
  EXPECT_EQ(cfg.nat[0].id, "nat_masq");
  EXPECT_EQ(ruleIds(), (std::vector<std::string>{"r1", "r2"}));
  // An automatic rule the user already deleted is simply not found.
  root.write(kConfig, kNatApiFixture);
  cfg = firewall::readFirewallConfigV2();
  cfg.rules.erase(cfg.rules.begin() + 1);
  ASSERT_FALSE(firewall::writeFirewallConfigV2(cfg));
  EXPECT_EQ(call("DELETE", "/api/firewall/nat/nat_fwd").status, 200);
  EXPECT_EQ(ruleIds(), (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(NATApiTest, FailedSaveAnswers500) {
  root.write(kConfig, "not json");
  const auto res = call("POST", kList, R"({"kind":"snat"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(root.read(kConfig), "not json");
}

}  // namespace
}  // namespace zyt::objects
