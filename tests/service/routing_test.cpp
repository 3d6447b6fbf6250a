// The built zyt-api installing gateways and static routes in a private
// namespace: static routes at once, gateway tables and policy rules (both
// families) and the static routes again by the confirmed apply.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "objects/routing_fixture.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/json.h"
#include "platform/process.h"
#include "support/program_process.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/wait.h"
#include "service/service_fixture.h"

namespace zyt {
namespace {

using test::run;

using namespace std::chrono_literals;

class RoutingSystemTest : public test::SystemTest {
 protected:
  explicit RoutingSystemTest(std::string rollbackSeconds = "60")
      : SystemTest(R"({"firewall": {"version": 2, "rules": []}})", std::move(rollbackSeconds),
                   "zyt-routing-system") {}

  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    test::addVethPairs();
  }
};

TEST_F(RoutingSystemTest, TheConfirmedApplyInstallsGatewaysAndStaticRoutes) {
  test::ApiProcess api(env_);
  ASSERT_TRUE(api.start()) << api.log();
  test::HttpClient c("127.0.0.1", api.port());
  c.setReadTimeout(30s);
  const std::string cookie = signIn(api.port());
  ASSERT_FALSE(cookie.empty());
  const test::HttpHeaders session = {{"Cookie", cookie}};
  auto post = [&](const std::string& path, const std::string& body) {
    auto r = c.post(path, session, body, "application/json");
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  };
  auto apply = [&] {
    const auto r = post("/api/firewall/apply", "");
    EXPECT_EQ(r.first, 200) << r.second << api.log();
  };

  EXPECT_EQ(post("/api/firewall/gateways",
                 R"({"name":"wan2","interface":"v0","next_hop_ip":"192.0.2.1"})")
                .first,
            201);
  EXPECT_EQ(post("/api/firewall/gateways",
                 R"({"name":"wan6","interface":"w0","next_hop_ip":"2001:db8:2::1"})")
                .first,
            201);
  // Saved only: nothing reaches the kernel before an apply.
  EXPECT_TRUE(test::routeLines("1000").empty());
  EXPECT_TRUE(test::markRules().empty());

  // A static route goes in at once.
  EXPECT_EQ(post("/api/firewall/static-routes",
                 R"({"enabled":true,"destination":"10.1.0.0/16","gateway":"192.0.2.1"})")
                .first,
            201);
  auto staticRoute = [] {
    const auto main = test::routeLines("main");
    return std::count(main.begin(), main.end(), "10.1.0.0/16 via 192.0.2.1 dev v0");
  };
  EXPECT_EQ(staticRoute(), 1);
  ASSERT_FALSE(run({"ip", "route", "del", "10.1.0.0/16"}).error);

  apply();
  EXPECT_EQ(test::routeLines("1000"), (std::vector<std::string>{"default via 192.0.2.1 dev v0"}));
  EXPECT_EQ(test::routeLines("1001", true),
            (std::vector<std::string>{"default via 2001:db8:2::1 dev w0"}));
  EXPECT_EQ(test::markRules(), (std::vector<std::string>{"0x1000/0xffff lookup 1000"}));
  EXPECT_EQ(test::markRules(true), (std::vector<std::string>{"0x1001/0xffff lookup 1001"}));
  EXPECT_EQ(staticRoute(), 1) << "lost, put back";

  // The apply after a gateway's deletion takes its table's route and its
  // policy rule out of the kernel; the gateway that takes its mark next gets
  // both anew at the following apply.
  std::string id;
  {
    auto r = c.get("/api/firewall/gateways", session);
    ASSERT_TRUE(r);
    json::Value v;
    ASSERT_FALSE(json::parseWhole(r->body, v));
    id = v["gateways"][0]["id"].get<std::string>();
  }
  auto del = c.del("/api/firewall/gateways/" + id, session);
  ASSERT_TRUE(del && del->status == 200);
  apply();
  EXPECT_TRUE(test::routeLines("1000").empty());
  EXPECT_TRUE(test::markRules().empty());
  EXPECT_EQ(test::routeLines("1001", true),
            (std::vector<std::string>{"default via 2001:db8:2::1 dev w0"}));
  EXPECT_EQ(test::markRules(true), (std::vector<std::string>{"0x1001/0xffff lookup 1001"}));
  const auto made = post("/api/firewall/gateways",
                         R"({"name":"fibre","interface":"w0","next_hop_ip":"198.51.100.1"})");
  ASSERT_EQ(made.first, 201);
  EXPECT_NE(made.second.find(R"("fwmark":4096,"table_id":1000)"), std::string::npos);
  apply();
  EXPECT_EQ(test::routeLines("1000"),
            (std::vector<std::string>{"default via 198.51.100.1 dev w0"}));
  EXPECT_EQ(test::markRules(), (std::vector<std::string>{"0x1000/0xffff lookup 1000"}));
  EXPECT_EQ(test::markRules(true), (std::vector<std::string>{"0x1001/0xffff lookup 1001"}));
  EXPECT_EQ(api.log().find("gateway apply warning"), std::string::npos) << api.log();
  EXPECT_EQ(api.log().find("static route apply warning"), std::string::npos) << api.log();
  run({"nft", "delete", "table", "inet", "zyt_user"}).ignored("the table may not exist yet");
}

// The main table's routes of 10.0.0.0/8, with the protocol of each: the
// service's own carry "proto 240".
std::vector<std::string> tenRoutes() {
  std::vector<std::string> out;
  for (const json::Value& r : test::ipJson({"route", "show", "table", "main"})) {
    const std::string dst = r.value("dst", "");
    if (!dst.starts_with("10.")) continue;
    out.push_back(dst + " via " + r.value("gateway", "") + " " + r.value("protocol", "boot"));
  }
  return out;
}

// A rollback three seconds after an unconfirmed apply.
class StaticRouteRollbackTest : public RoutingSystemTest {
 protected:
  StaticRouteRollbackTest() : RoutingSystemTest("3") {}
};

// The service's own routes in the kernel are those the configuration names,
// after every apply and every rollback: an apply takes out the one the file
// lost, its rollback puts back only that, not a route deleted meanwhile, and
// the next confirmed apply leaves what the configuration lists. A route of
// someone else stays throughout.
TEST_F(StaticRouteRollbackTest, TheKernelHoldsTheRoutesTheConfigurationAndTheRollbackName) {
  test::ApiProcess api(env_);
  ASSERT_TRUE(api.start()) << api.log();
  test::HttpClient c("127.0.0.1", api.port());
  c.setReadTimeout(30s);
  const std::string cookie = signIn(api.port());
  ASSERT_FALSE(cookie.empty());
  const test::HttpHeaders session = {{"Cookie", cookie}};
  std::vector<std::string> ids;
  for (const char* body : {R"({"enabled":true,"destination":"10.1.0.0/16","gateway":"192.0.2.1"})",
                           R"({"enabled":true,"destination":"10.2.0.0/16","gateway":"198.51.100.1"})"}) {
    auto r = c.post("/api/firewall/static-routes", session, body, "application/json");
    ASSERT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
    json::Value v;
    ASSERT_FALSE(json::parseWhole(r->body, v));
    ids.push_back(v["id"].get<std::string>());
  }
  // Someone else's route, and one of the service's own that a restore took
  // out of the file.
  ASSERT_FALSE(run({"ip", "route", "add", "10.7.0.0/16", "via", "192.0.2.1"}).error);
  ASSERT_FALSE(
      run({"ip", "route", "add", "10.9.0.0/16", "via", "192.0.2.1", "proto", "240"}).error);
  const std::string foreign = "10.7.0.0/16 via 192.0.2.1 boot";
  const std::string r1 = "10.1.0.0/16 via 192.0.2.1 240";
  const std::string r2 = "10.2.0.0/16 via 198.51.100.1 240";
  const std::string lost = "10.9.0.0/16 via 192.0.2.1 240";
  ASSERT_EQ(tenRoutes(), (std::vector<std::string>{r1, r2, foreign, lost}));

  auto apply = [&] {
    const auto r = c.post("/api/firewall/apply", session, "", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body << api.log();
  };
  const std::string fired = "/var/lib/zyt/firewall-rollback.fired";
  ASSERT_NO_FATAL_FAILURE(apply());
  EXPECT_EQ(tenRoutes(), (std::vector<std::string>{r1, r2, foreign}));

  // Deleted while the apply awaits confirmation (every request here comes
  // from loopback, so none confirms).
  const auto del = c.del("/api/firewall/static-routes/" + ids[0], session);
  ASSERT_TRUE(del && del->status == 200);
  ASSERT_FALSE(root_.exists(fired)) << "the rollback came first";
  EXPECT_EQ(tenRoutes(), (std::vector<std::string>{r2, foreign}));

  ASSERT_TRUE(test::waitUntil([&] { return root_.exists(fired); }));
  EXPECT_EQ(tenRoutes(), (std::vector<std::string>{r2, foreign, lost}))
      << "back: what the apply took out, and only that";

  ASSERT_NO_FATAL_FAILURE(apply());
  ASSERT_TRUE(c.get("/api/me", {{"X-Real-IP", "192.168.50.10"}}));
  ASSERT_TRUE(test::waitUntil([&] { return !root_.exists("/var/lib/zyt/firewall-apply.atid"); }))
      << api.log();
  EXPECT_EQ(tenRoutes(), (std::vector<std::string>{r2, foreign}));
  run({"nft", "delete", "table", "inet", "zyt_user"}).ignored("the table may not exist yet");
}

}  // namespace
}  // namespace zyt
