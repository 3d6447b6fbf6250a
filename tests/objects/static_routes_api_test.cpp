// The static-route routes through the API's route table; each change reaches
// the main table of this test's own namespace through the real ip.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model/config_store.h"
#include "objects/routing_fixture.h"
#include "platform/json_value.h"
#include "support/api_call.h"
#include "support/temp_root.h"

namespace zyt::objects {
namespace {

const std::string kStaticRoutesApiFixture = R"({
  "firewall": {
    "static_routes": [
      {"id": "route_1", "enabled": true, "destination": "10.1.0.0/16", "gateway": "192.0.2.1",
       "description": "branch"}
    ]
  },
  "other": {"keep": true}
})";

class StaticRoutesApiTest : public test::RoutingApiTest {
 protected:
  StaticRoutesApiTest() : RoutingApiTest(kStaticRoutesApiFixture) {}
  static int inMain(const std::string& line, bool v6 = false) {
    const auto main = test::routeLines("main", v6);
    return static_cast<int>(std::count(main.begin(), main.end(), line));
  }
};


TEST_F(StaticRoutesApiTest, RefusalsInTheirOrderChangeNothing) {
  const std::string list = "/api/firewall/static-routes";
  const std::string one = "/api/firewall/static-routes/route_1";
  expectRefusals({
      {"no session", "GET", list, "", 401, "not authenticated", false},
      {"no session on create", "POST", list, "{", 401, "not authenticated", false},
      {"no session on an item", "PUT", one, "", 401, "not authenticated", false},
      {"no session on delete", "DELETE", one, "", 401, "not authenticated", false},
      {"bad body", "POST", list, "{", 400, "invalid body"},
      {"no destination", "POST", list, R"({"gateway":"192.0.2.1"})", 400,
       "destination is required (e.g. 192.168.50.0/24)"},
      {"a default route", "POST", list, R"({"destination":"10.0.0.0/0","gateway":"192.0.2.1"})",
       400, "default routes (0.0.0.0/0, ::/0) are managed under Gateways, not here"},
      {"families mixed", "POST", list, R"({"destination":"10.1.0.0/16","gateway":"fe80::1"})",
       400, "gateway and destination must be the same IP family (both IPv4 or both IPv6)"},
      {"an option for a device", "POST", list,
       R"({"destination":"10.2.0.0/16","gateway":"192.0.2.1","interface":"-6"})", 400,
       "invalid interface name \"-6\": use 1 to 15 letters, digits or _.-:@+, not beginning "
       "with \"-\""},
      {"the same network with host bits", "POST", list,
       R"({"destination":" 10.1.2.3/16 ","gateway":"192.0.2.1"})", 409,
       "a route for that destination already exists"},
      {"empty id, any method", "GET", list + "/", "", 400, "missing route id"},
      {"empty id on replace", "PUT", list + "/", "{", 400, "missing route id"},
      {"empty id on delete", "DELETE", list + "/", "", 400, "missing route id"},
      {"unknown id before the body", "PUT", list + "/nope", "{", 404, "route not found"},
      {"unknown id before the method", "PATCH", list + "/nope", "", 404, "route not found"},
      {"unknown id on delete", "DELETE", list + "/nope", "", 404, "route not found"},
      {"known id, other method", "GET", one, "", 405, "method not allowed"},
      {"replace with a bad body", "PUT", one, "[", 400, "invalid body"},
      {"replace validates", "PUT", one, R"({"destination":"2001:db8::/32","gateway":"1.2.3.4"})",
       400, "gateway and destination must be the same IP family (both IPv4 or both IPv6)"},
  });
  EXPECT_EQ(inMain("10.1.0.0/16 via 192.0.2.1 dev v0"), 0) << "no refusal applies anything";
}

TEST_F(StaticRoutesApiTest, EachChangeReachesTheKernelAtOnce) {
  // Creation applies the whole list: the stored route comes back too.
  auto res = call("POST", "/api/firewall/static-routes",
                  R"({"id":"x","enabled":true,"destination":" 10.2.3.4/16 ",)"
                  R"("gateway":" ::ffff:198.51.100.1 ","interface":" w0 ","description":" b "})");
  ASSERT_EQ(res.status, 201) << res.body;
  StaticRoute got;
  ASSERT_FALSE(json::unmarshal(res.body, got));
  EXPECT_TRUE(got.id.starts_with("route_")) << got.id;
  EXPECT_EQ(res.body, R"({"id":")" + got.id +
                          R"(","enabled":true,"destination":"10.2.0.0/16",)"
                          R"("gateway":"198.51.100.1","interface":"w0","description":" b "})"
                          "\n");
  EXPECT_EQ(inMain("10.2.0.0/16 via 198.51.100.1 dev w0"), 1);
  EXPECT_EQ(inMain("10.1.0.0/16 via 192.0.2.1 dev v0"), 1);

  // A replace takes the old route out and puts the new one in.
  res = call("PUT", "/api/firewall/static-routes/" + got.id,
             R"({"enabled":true,"destination":"10.3.0.0/16","gateway":"192.0.2.1"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"id":")" + got.id +
                          R"(","enabled":true,"destination":"10.3.0.0/16","gateway":"192.0.2.1"})"
                          "\n");
  EXPECT_EQ(inMain("10.2.0.0/16 via 198.51.100.1 dev w0"), 0);
  EXPECT_EQ(inMain("10.3.0.0/16 via 192.0.2.1 dev v0"), 1);

  // A route created without "enabled" is stored disabled and stays out.
  res = call("POST", "/api/firewall/static-routes",
             R"({"destination":"2001:db8:9::/48","gateway":"2001:db8:1::1","interface":"v0"})");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_NE(res.body.find(R"("enabled":false)"), std::string::npos);
  EXPECT_EQ(inMain("2001:db8:9::/48 via 2001:db8:1::1 dev v0", true), 0);

  res = call("DELETE", "/api/firewall/static-routes/route_1");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"deleted":true})" "\n");
  EXPECT_EQ(inMain("10.1.0.0/16 via 192.0.2.1 dev v0"), 0);
  EXPECT_EQ(inMain("10.3.0.0/16 via 192.0.2.1 dev v0"), 1);
  EXPECT_NE(root.read(kConfig).find("\"keep\": true"), std::string::npos);
}

TEST_F(StaticRoutesApiTest, AFailedInstallationIsAWarningNotARefusal) {
  const auto res = call("POST", "/api/firewall/static-routes",
                        R"({"enabled":true,"destination":"10.5.0.0/16","gateway":"192.0.2.1",)"
                        R"("interface":"nosuch0"})");
  ASSERT_EQ(res.status, 201) << res.body;
  json::Value v;
  ASSERT_FALSE(json::parseWhole(res.body, v));
  EXPECT_EQ(v["apply_warning"],
            "route 10.5.0.0/16 via 192.0.2.1: exit status 1: Cannot find device \"nosuch0\"");
  EXPECT_EQ(v["route"]["destination"], "10.5.0.0/16");
  EXPECT_EQ(res.body.find(R"({"apply_warning":)"), 0u) << "keys in byte order";
  EXPECT_EQ(firewall::readFirewallConfigV2().static_routes.size(), 2u) << "saved all the same";
  EXPECT_EQ(inMain("10.1.0.0/16 via 192.0.2.1 dev v0"), 1) << "the others applied";

  // A replace whose two steps both fail names both: the old route's removal
  // and the apply of the new list.
  const std::string id = v["route"]["id"].get<std::string>();
  const auto replaced = call("PUT", "/api/firewall/static-routes/" + id,
                             R"({"enabled":true,"destination":"10.6.0.0/16","gateway":"203.0.113.1"})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  json::Value r;
  ASSERT_FALSE(json::parseWhole(replaced.body, r));
  const std::string warning = r.value("apply_warning", "");
  EXPECT_NE(warning.find("old route: ip route del 10.5.0.0/16 via 192.0.2.1 dev nosuch0: "), std::string::npos)
      << warning;
  EXPECT_NE(warning.find("routes: route 10.6.0.0/16 via 203.0.113.1: "), std::string::npos) << warning;
}

TEST_F(StaticRoutesApiTest, NoRoutesListAsNull) {
  EXPECT_EQ(call("GET", "/api/firewall/static-routes").body,
            R"({"static_routes":[{"id":"route_1","enabled":true,"destination":"10.1.0.0/16",)"
            R"("gateway":"192.0.2.1","description":"branch"}]})" "\n");
  ASSERT_EQ(call("DELETE", "/api/firewall/static-routes/route_1").status, 200);
  EXPECT_EQ(root.read(kConfig).find("static_routes"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/firewall/static-routes").body, R"({"static_routes":null})" "\n");
}

}  // namespace
}  // namespace zyt::objects
