// The services and service-groups routes, called through the API's route table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/config_store.h"
#include "platform/json.h"
#include "support/object_api_test.h"

namespace zyt::objects {
namespace {

// A built-in ssh; web named by two rules (one disabled); dnsx listed only by
// the group mail, which one rule names; spare named by nothing.
const std::string kServicesApiFixture = R"({
  "firewall": {
    "services": [
      {"id": "svc_builtin_ssh", "name": "ssh", "description": "SSH", "protocol": "tcp",
       "ports": "22", "builtin": true},
      {"id": "svc_web", "name": "web", "protocol": "tcp", "ports": "80,443"},
      {"id": "svc_dnsx", "name": "dnsx", "protocol": "udp", "ports": "53"},
      {"id": "svc_spare", "name": "spare", "protocol": "tcp", "ports": "9000"}
    ],
    "service_groups": [
      {"id": "svcgrp_mail", "name": "mail", "members": ["web", "dnsx"]},
      {"id": "svcgrp_other", "name": "other", "members": []}
    ],
    "rules": [
      {"id": "r1", "enabled": true, "service": "web"},
      {"id": "r2", "enabled": false, "service": "web"},
      {"id": "r3", "enabled": true, "service_group": "mail"}
    ]
  },
  "other": {"keep": true}
})";

class ServicesApiTest : public test::ObjectApiTest {
 protected:
  ServicesApiTest() : ObjectApiTest(kServicesApiFixture) {}
};

TEST_F(ServicesApiTest, RefusalsInTheirOrderLeaveTheFileAsItWas) {
  const std::string list = "/api/firewall/services";
  const std::string web = "/api/firewall/services/svc_web";
  const std::string ssh = "/api/firewall/services/svc_builtin_ssh";
  const std::string groups = "/api/firewall/service-groups";
  const std::string mail = "/api/firewall/service-groups/svcgrp_mail";
  const std::string nameMsg = "service name must match ^[a-z][a-z0-9_]{0,30}$";
  const std::string groupNameMsg = "name must match ^[a-z][a-z0-9_]{0,30}$";
  const std::string readOnly = "built-in service is read-only";
  expectRefusals({
      {"no session on the list", "GET", list, "", 401, "not authenticated", false},
      {"no session before 404", "DELETE", list + "/nope", "", 401, "not authenticated", false},
      {"no session on the groups", "POST", groups, "{}", 401, "not authenticated", false},
      {"other method on the list", "PATCH", list, "", 405, "method not allowed"},
      {"empty body", "POST", list, "", 400, "invalid body"},
      {"not an object", "POST", list, "[]", 400, "invalid body"},
      {"ports of the wrong type", "POST", list, R"({"name":"x","protocol":"tcp","ports":80})",
       400, "invalid body"},
      {"bad name", "POST", list, R"({"name":"Web","protocol":"tcp","ports":"80"})", 400,
       nameMsg},
      {"protocol in capitals", "POST", list, R"({"name":"x","protocol":"TCP","ports":"80"})",
       400, "invalid protocol \"TCP\""},
      {"tcp without ports", "POST", list, R"({"name":"x","protocol":"tcp"})", 400,
       "ports required for tcp/udp"},
      {"ports that would end the set", "POST", list,
       R"({"name":"x","protocol":"tcp","ports":"80 } accept"})", 400,
       "invalid ports entry \"80 } accept\": use ports 1-65535 or ranges low-high, separated "
       "by commas"},
      {"create validates before it looks for a duplicate", "POST", list,
       R"({"name":"web","protocol":"TCP"})", 400, "invalid protocol \"TCP\""},
      {"duplicate name", "POST", list, R"({"name":"web","protocol":"udp","ports":"81"})", 409,
       "service name already exists"},
      {"duplicate of a built-in name", "POST", list,
       R"({"name":"ssh","protocol":"tcp","ports":"2222"})", 409, "service name already exists"},
      {"unknown id: 404 for every method", "GET", list + "/nope", "", 404, "service not found"},
      {"unknown id before the body", "PUT", list + "/nope", "{bad", 404, "service not found"},
      {"no id", "DELETE", list + "/", "", 404, "service not found"},
      {"known id, other method", "GET", web, "", 405, "method not allowed"},
      {"built-in replace before the body", "PUT", ssh, "{bad", 403, readOnly},
      {"built-in replace with a good body", "PUT", ssh,
       R"({"name":"ssh","protocol":"tcp","ports":"2222"})", 403, readOnly},
      {"built-in delete", "DELETE", ssh, "", 403, readOnly},
      {"replace with a bad body", "PUT", web, "[1]", 400, "invalid body"},
      {"replace looks for a duplicate before it validates", "PUT", web,
       R"({"name":"spare","protocol":"TCP"})", 409, "service name already exists"},
      {"replace validates", "PUT", web, R"({"name":"web","protocol":"tcp"})", 400,
       "ports required for tcp/udp"},
      {"a service in use; disabled rules count", "DELETE", web, "", 409,
       "service used by 2 rule(s)"},
      {"a service a group lists", "DELETE", list + "/svc_dnsx", "", 409,
       "service listed by 1 service group(s)"},

      {"groups have no list of their own", "GET", groups, "", 405, "method not allowed"},
      {"group body", "POST", groups, "{", 400, "invalid body"},
      {"group name", "POST", groups, R"({"name":"Mail","members":["web"]})", 400, groupNameMsg},
      {"unknown member", "POST", groups, R"({"name":"g","members":["web","nosuch"]})", 400,
       "unknown service member \"nosuch\""},
      {"the first unknown member", "POST", groups,
       R"({"name":"g","members":["nosuch1","nosuch2"]})", 400,
       "unknown service member \"nosuch1\""},
      {"members before the duplicate", "POST", groups, R"({"name":"mail","members":["x"]})", 400,
       "unknown service member \"x\""},
      {"duplicate group", "POST", groups, R"({"name":"mail","members":["web"]})", 409,
       "group name already exists"},
      {"unknown group", "PUT", groups + "/nope", "{bad", 404, "service group not found"},
      {"unknown group, other method", "GET", groups + "/nope", "", 404, "service group not found"},
      {"group replace with a bad body", "PUT", mail, "[]", 400, "invalid body"},
      {"group replace with an unknown member", "PUT", mail,
       R"({"name":"mail","members":["web","nosuch"]})", 400, "unknown service member \"nosuch\""},
      {"known group, other method", "PATCH", mail, "", 405, "method not allowed"},
  });
}

TEST_F(ServicesApiTest, ListsServicesWithTheGroups) {
  const auto res = call("GET", "/api/firewall/services");
  ASSERT_EQ(res.status, 200);
  const auto cfg = firewall::readFirewallConfigV2();
  EXPECT_EQ(res.body, R"({"services":)" + json::marshal(cfg.services) + R"(,"service_groups":)" +
                          json::marshal(cfg.service_groups) + "}\n");
  EXPECT_NE(res.body.find(R"({"id":"svcgrp_other","name":"other","members":[]})"),
            std::string::npos);
}

TEST_F(ServicesApiTest, CreateAppendsAUserService) {
  const auto res = call("POST", "/api/firewall/services",
                        R"({"id":"svc_builtin_x","name":"game","protocol":"tcp/udp",)"
                        R"("ports":"27015-27030,3478","builtin":true})");
  ASSERT_EQ(res.status, 201) << res.body;
  Service got;
  ASSERT_FALSE(json::unmarshal(res.body, got));
  ASSERT_TRUE(got.id.starts_with("svc_")) << got.id;
  EXPECT_EQ(got.id.substr(4).find_first_not_of("0123456789"), std::string::npos) << got.id;
  EXPECT_EQ(res.body, R"({"id":")" + got.id +
                          R"(","name":"game","protocol":"tcp/udp","ports":"27015-27030,3478"})"
                          "\n");
  const auto cfg = firewall::readFirewallConfigV2();
  ASSERT_EQ(cfg.services.size(), 5u);
  EXPECT_EQ(json::marshal(cfg.services.back()) + "\n", res.body);
  EXPECT_NE(root.read(kConfig).find("\"keep\": true"), std::string::npos);

  // Protocols without ports need none.
  EXPECT_EQ(call("POST", "/api/firewall/services", R"({"name":"ping","protocol":"icmp"})").status,
            201);
}

// A rule or group member left naming the old name would render nothing, unsaid.
TEST_F(ServicesApiTest, RenameReachesTheRulesAndTheGroups) {
  const auto res = call("PUT", "/api/firewall/services/svc_web",
                        R"({"id":"x","name":"site","protocol":"tcp","ports":"8443",)"
                        R"("builtin":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"id":"svc_web","name":"site","protocol":"tcp","ports":"8443"})" "\n");
  auto cfg = firewall::readFirewallConfigV2();
  ASSERT_EQ(cfg.services.size(), 4u);
  EXPECT_EQ(cfg.services[1].name, "site") << "in place";
  EXPECT_EQ(cfg.rules[0].service, "site");
  EXPECT_EQ(cfg.rules[1].service, "site") << "disabled rules too";
  EXPECT_EQ(cfg.service_groups[0].members, (std::vector<std::string>{"site", "dnsx"}));

  // The rules still name it under its new name.
  const auto del = call("DELETE", "/api/firewall/services/svc_web");
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(del.body, test::errorReply("service used by 2 rule(s)"));
}

TEST_F(ServicesApiTest, GroupCreateReplaceAndDelete) {
  const auto res = call("POST", "/api/firewall/service-groups",
                        R"({"id":"mine","name":"edge","description":"Edge",)"
                        R"("members":["ssh","web"]})");
  ASSERT_EQ(res.status, 201) << res.body;
  ServiceGroup got;
  ASSERT_FALSE(json::unmarshal(res.body, got));
  ASSERT_TRUE(got.id.starts_with("svcgrp_")) << got.id;
  EXPECT_EQ(res.body, R"({"id":")" + got.id +
                          R"(","name":"edge","description":"Edge","members":["ssh","web"]})"
                          "\n");
  auto cfg = firewall::readFirewallConfigV2();
  ASSERT_EQ(cfg.service_groups.size(), 3u);
  EXPECT_EQ(json::marshal(cfg.service_groups.back()) + "\n", res.body);

  // A replace checks only its members: a bad name and another group's name
  // are stored as sent.
  for (const std::string body : {R"({"name":"Bad Name","members":["web"]})",
                                 R"({"name":"other"})"}) {
    const auto put = call("PUT", "/api/firewall/service-groups/svcgrp_mail", body);
    ASSERT_EQ(put.status, 200) << put.body;
    ServiceGroup sent;
    ASSERT_FALSE(json::unmarshal(body, sent));
    sent.id = "svcgrp_mail";
    EXPECT_EQ(put.body, json::marshal(sent) + "\n");
    cfg = firewall::readFirewallConfigV2();
    EXPECT_EQ(json::marshal(cfg.service_groups[0]), json::marshal(sent)) << "in place";
  }
  EXPECT_EQ(cfg.rules[2].service_group, "other") << "the rule follows each rename";

  // Named by a rule, a group stays; one that no rule names goes.
  const auto used = call("DELETE", "/api/firewall/service-groups/svcgrp_mail");
  EXPECT_EQ(used.status, 409);
  EXPECT_EQ(used.body, test::errorReply("service group used by 1 rule(s)"));
  ASSERT_EQ(call("PUT", "/api/firewall/service-groups/svcgrp_mail", R"({"name":"mail2"})").status,
            200);
  EXPECT_EQ(firewall::readFirewallConfigV2().rules[2].service_group, "mail2");
  const auto del = call("DELETE", "/api/firewall/service-groups/svcgrp_other");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, R"({"deleted":"svcgrp_other"})" "\n");
  cfg = firewall::readFirewallConfigV2();
  ASSERT_EQ(cfg.service_groups.size(), 2u);
  EXPECT_EQ(cfg.service_groups[0].name, "mail2");
  EXPECT_EQ(cfg.rules[2].service_group, "mail2");
}

}  // namespace
}  // namespace zyt::objects
