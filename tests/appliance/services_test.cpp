#include "appliance/services.h"

#include <gtest/gtest.h>

#include "platform/json_value.h"
#include "support/json_text.h"
#include "support/api_call.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::appliance {
namespace {

class ServicesApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // is-active prints the state and exits 3 for a stopped unit, as systemd does.
    progs.addScript("systemctl", R"(case "$1" in
  is-active) if [ "$2" = squid ]; then echo inactive; exit 3; fi
             if [ "$2" = chrony ]; then exit 4; fi
             echo active ;;
  show) case "$2" in
          nginx) printf 'SubState=running\nUnitFileState=enabled\nActiveEnterTimestamp=Tue 2026-12-15 10:00:01 UTC\n' ;;
          sshd) printf 'SubState=running\nUnitFileState=alias\nActiveEnterTimestamp=n/a\n' ;;
          squid) printf 'SubState=dead\nUnitFileState=masked\nActiveEnterTimestamp=\n' ;;
          unbound) printf 'SubState=x=y\nUnitFileState=static\n' ;;
          *) exit 1 ;;
        esac ;;
  start|stop|restart|reload) if [ "$2" = suricata ]; then echo "Unit suricata.service not found." >&2; exit 5; fi
        echo "did $1" ;;
esac)");
    progs.prependToPath();
  }
  test::TempRoot root;
  test::StandIns progs;
  test::SignedInCaller api;
};

TEST_F(ServicesApi, ListingKeepsTableOrderAndUnitStates) {
  const auto res = api.call("GET", "/api/services");
  ASSERT_EQ(res.status, 200);
  const auto rows = test::parseJson(res.body)["services"];
  ASSERT_EQ(rows.size(), 15u);
  EXPECT_EQ(rows[0]["name"], "zyt-api");
  EXPECT_EQ(rows[14]["name"], "zyt-carrier-watcher");
  EXPECT_EQ(rows[1], test::parseJson(R"({"name":"nginx","label":"Web Server",
      "description":"Reverse proxy serving the admin UI","state":"active","sub_state":"running",
      "enabled":true,"critical":true,"since_iso":"Tue 2026-12-15 10:00:01 UTC"})"));
  EXPECT_EQ(rows[2]["enabled"], true);  // alias
  EXPECT_FALSE(rows[2].contains("since_iso"));
  EXPECT_EQ(rows[5]["state"], "inactive");  // printed with exit status 3
  EXPECT_EQ(rows[5]["enabled"], false);     // masked
  EXPECT_EQ(rows[3]["sub_state"], "x=y");
  EXPECT_EQ(rows[3]["enabled"], false);  // static
  EXPECT_EQ(rows[11]["state"], "unknown");  // failed without a word
  EXPECT_EQ(rows[11]["sub_state"], "");     // show failed
}

TEST_F(ServicesApi, ActionsAndRefusals) {
  test::expectRefusals(
      api,
      {{"get", "GET", "/api/services/nginx/restart", "", 405, "method not allowed"},
       {"no action", "POST", "/api/services/nginx", "", 400, "expect /api/services/<name>/<action>"},
       {"trailing slash", "POST", "/api/services/nginx/restart/", "", 400,
        "expect /api/services/<name>/<action>"},
       {"bare", "POST", "/api/services/", "", 400, "expect /api/services/<name>/<action>"},
       {"unknown first", "POST", "/api/services/foo/enable", "", 400, "unknown service"},
       {"action", "POST", "/api/services/squid/enable", "", 400, "unknown action"},
       {"critical", "POST", "/api/services/nginx/stop", "", 400,
        "refusing to stop critical service nginx"},
       {"no session", "POST", "/api/services/squid/start", "", 401, "not authenticated", false}},
      [&] { EXPECT_TRUE(progs.calls("systemctl").empty()); });

  auto res = api.call("POST", "/api/services/nginx/restart");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(test::parseJson(res.body), test::parseJson(
      R"({"action":"restart","service":"nginx","state":"active","log":"did restart\n"})"));
  res = api.call("POST", "/api/services/squid/stop");
  EXPECT_EQ(test::parseJson(res.body)["state"], "inactive");
  res = api.call("POST", "/api/services/suricata/start");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(test::parseJson(res.body), test::parseJson(
      R"({"error":"exit status 5","log":"Unit suricata.service not found.\n"})"));
  const auto calls = progs.calls("systemctl");
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"restart", "nginx"}));
}

}  // namespace
}  // namespace zyt::appliance
