// The built zyt-api installing gateways and static routes in a private
// namespace: static routes at once, gateway tables and policy rules (both
// families) and the static routes again by the confirmed apply.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "firewall/objects/routing_fixture.h"
#include "platform/files.h"
#include "platform/gotext.h"
#include "platform/json.h"
#include "platform/process.h"
#include "support/api_process.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt {
namespace {

using namespace std::chrono_literals;

RunResult run(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  o.timeout = 30s;
  return runProcess(o);
}

std::string adminFile(const std::string& password) {
  RunOptions o;
  o.argv = {"openssl", "passwd", "-6", "-salt", "Zq8bL2xw", "-stdin"};
  o.stdinData = password;
  const RunResult r = runProcess(o);
  const std::string hash = r.out.substr(0, r.out.find('\n'));
  return R"({"username":"admin","password_hash":")" + hash + R"(","role":"superadmin"})";
}

class RoutingSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    netns_ = true;
    test::addVethPairs();
    root_.write("/etc/zyt/admin.json", adminFile("correct horse"), 0600);
    root_.write("/etc/zyt/config.json", R"({"firewall": {"version": 2, "rules": []}})");
    ASSERT_FALSE(mkdirAll(root_.path("/var/lib/zyt"), 0755));
    ASSERT_FALSE(mkdirAll(root_.path("/tmp"), 01777));
    tools_.add("unbound-control", "");
    tools_.add("unbound-checkconf", "");
    state_ = test::makeTempDir("zyt-routing-system");
    env_ = {
        {"PATH", tools_.dir() + ":" + std::string(ZYT_SOURCE_DIR) + "/scripts/standins:" +
                     test::getEnv("PATH").value_or("/usr/sbin:/usr/bin:/sbin:/bin")},
        {"ZYT_STANDIN_STATE", state_},
        {"ZYT_STANDIN_LOG", state_ + "/calls.log"},
        {"ZYT_TEST_ROLLBACK_SECONDS", "60"},
        {"ZYT_TEST_CONFIRM_WATCH_MS", "20000"},
        {"ZYT_TEST_HEALTH_DELAY_MS", "20"},
        {"ZYT_TEST_CONFIRM_POLL_MS", "50"},
    };
  }
  void TearDown() override {
    if (!netns_) return;
    RunOptions o;
    o.argv = {std::string(ZYT_SOURCE_DIR) + "/scripts/standins/systemctl", "stop",
              "zyt-fw-rollback.timer"};
    o.extraEnv = {"ZYT_STANDIN_STATE=" + state_};
    runProcess(o);
    std::error_code ec;
    std::filesystem::remove_all(state_, ec);
  }

  bool netns_ = false;
  test::TempRoot root_;
  test::StandIns tools_;
  std::string state_;
  std::map<std::string, std::string> env_;
};

TEST_F(RoutingSystemTest, TheConfirmedApplyInstallsGatewaysAndStaticRoutes) {
  test::ApiProcess api(env_);
  ASSERT_TRUE(api.start()) << api.log();
  httplib::Client c("127.0.0.1", api.port());
  c.set_read_timeout(30s);
  auto login = c.Post("/api/login", R"({"username":"admin","password":"correct horse"})",
                      "application/json");
  ASSERT_TRUE(login && login->status == 200);
  const std::string cookie = login->get_header_value("Set-Cookie");
  const httplib::Headers session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  auto post = [&](const std::string& path, const std::string& body) {
    auto r = c.Post(path, session, body, "application/json");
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
  EXPECT_EQ(test::markRules(), (std::vector<std::string>{"0x1000 lookup 1000"}));
  EXPECT_EQ(test::markRules(true), (std::vector<std::string>{"0x1001 lookup 1001"}));
  EXPECT_EQ(staticRoute(), 1) << "lost, put back";

  // A deleted gateway keeps its kernel state; the gateway that takes its
  // mark next gets the table flushed and the rule anew at the next apply.
  std::string id;
  {
    auto r = c.Get("/api/firewall/gateways", session);
    ASSERT_TRUE(r);
    json::Value v;
    ASSERT_FALSE(json::parseWhole(r->body, v));
    id = v["gateways"][0]["id"].get<std::string>();
  }
  auto del = c.Delete("/api/firewall/gateways/" + id, session);
  ASSERT_TRUE(del && del->status == 200);
  apply();
  EXPECT_EQ(test::routeLines("1000"), (std::vector<std::string>{"default via 192.0.2.1 dev v0"}));
  EXPECT_EQ(test::markRules(), (std::vector<std::string>{"0x1000 lookup 1000"}));
  const auto made = post("/api/firewall/gateways",
                         R"({"name":"fibre","interface":"w0","next_hop_ip":"198.51.100.1"})");
  ASSERT_EQ(made.first, 201);
  EXPECT_NE(made.second.find(R"("fwmark":4096,"table_id":1000)"), std::string::npos);
  apply();
  EXPECT_EQ(test::routeLines("1000"),
            (std::vector<std::string>{"default via 198.51.100.1 dev w0"}));
  EXPECT_EQ(test::markRules(), (std::vector<std::string>{"0x1000 lookup 1000"}));
  EXPECT_EQ(test::markRules(true), (std::vector<std::string>{"0x1001 lookup 1001"}));
  EXPECT_EQ(api.log().find("gateway apply warning"), std::string::npos) << api.log();
  EXPECT_EQ(api.log().find("static route apply warning"), std::string::npos) << api.log();
  run({"nft", "delete", "table", "inet", "zyt_user"});
}

}  // namespace
}  // namespace zyt
