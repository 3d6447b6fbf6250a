// The schedules routes, called through the API's route table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/config_store.h"
#include "platform/json.h"
#include "support/object_api_test.h"

namespace zyt::objects {
namespace {

// work is named by a disabled rule; night by nothing.
const std::string kSchedulesApiFixture = R"({
  "firewall": {
    "schedules": [
      {"id": "sched_work", "name": "work", "windows": [
        {"days": [1, 2, 3, 4, 5], "start_time": "08:00", "end_time": "17:00"}]},
      {"id": "sched_night", "name": "night", "description": "Late", "windows": [
        {"days": [0, 6], "start_time": "22:00", "end_time": "06:00"}]}
    ],
    "rules": [
      {"id": "r1", "enabled": false, "schedule": "sched_work"}
    ]
  },
  "other": {"keep": true}
})";

const std::string kWindow = R"([{"days":[1],"start_time":"08:00","end_time":"09:00"}])";

class SchedulesApiTest : public test::ObjectApiTest {
 protected:
  SchedulesApiTest() : ObjectApiTest(kSchedulesApiFixture) {}
};

TEST_F(SchedulesApiTest, RefusalsInTheirOrderLeaveTheFileAsItWas) {
  const std::string list = "/api/firewall/schedules";
  const std::string work = "/api/firewall/schedules/sched_work";
  const std::string night = "/api/firewall/schedules/sched_night";
  expectRefusals({
      {"no session", "GET", list, "", 401, "not authenticated", false},
      {"no session before the id", "GET", list + "/", "", 401, "not authenticated", false},
      {"other method on the list", "DELETE", list, "", 405, "method not allowed"},
      {"empty body", "POST", list, "", 400, "invalid body"},
      {"days of the wrong type", "POST", list,
       R"({"name":"x","windows":[{"days":["mon"],"start_time":"08:00","end_time":"09:00"}]})",
       400, "invalid body"},
      {"a fraction for a day", "POST", list,
       R"({"name":"x","windows":[{"days":[1.5],"start_time":"08:00","end_time":"09:00"}]})",
       400, "invalid body"},
      {"blank name", "POST", list, R"({"name":"   ","windows":)" + kWindow + "}", 400,
       "schedule name required"},
      {"no windows", "POST", list, R"({"name":"x"})", 400, "at least one window required"},
      {"day 7 in window 1", "POST", list,
       R"({"name":"x","windows":[{"days":[1],"start_time":"08:00","end_time":"09:00"},)"
       R"({"days":[7],"start_time":"08:00","end_time":"09:00"}]})",
       400, "window 1: invalid day 7"},
      {"a time that would leave its quotes", "POST", list,
       R"({"name":"x","windows":[{"days":[1],"start_time":"08:00","end_time":"\" accept"}]})",
       400, "window 0: invalid end_time \"\\\" accept\""},
      {"create validates before it looks for a duplicate", "POST", list,
       R"({"name":"work"})", 400, "at least one window required"},
      {"duplicate name", "POST", list, R"({"name":"work","windows":)" + kWindow + "}", 409,
       "schedule name already exists"},
      {"missing id", "GET", list + "/", "", 400, "missing schedule id"},
      {"missing id before the body", "PUT", list + "/", "{bad", 400, "missing schedule id"},
      {"missing id for every method", "PATCH", list + "/", "", 400, "missing schedule id"},
      {"missing id on delete", "DELETE", list + "/", "", 400, "missing schedule id"},
      {"unknown id", "GET", list + "/nope", "", 404, "schedule not found"},
      {"unknown id before the body", "PUT", list + "/nope", "{bad", 404, "schedule not found"},
      {"unknown id before the method", "PATCH", list + "/nope", "", 404, "schedule not found"},
      {"known id, other method", "PATCH", work, "", 405, "method not allowed"},
      {"replace with a bad body", "PUT", work, "[]", 400, "invalid body"},
      {"replace looks for a duplicate before it validates", "PUT", night, R"({"name":"work"})",
       409, "schedule name already exists"},
      {"replace validates", "PUT", night,
       R"({"name":"night","windows":[{"days":[1],"start_time":"24:00","end_time":"06:00"}]})",
       400, "window 0: invalid start_time \"24:00\" (want HH:MM)"},
      {"a disabled rule still holds it", "DELETE", work, "", 409,
       "schedule is used by 1 rule(s)"},
  });
}

TEST_F(SchedulesApiTest, ListAndRead) {
  const auto res = call("GET", "/api/firewall/schedules");
  ASSERT_EQ(res.status, 200);
  const auto cfg = firewall::readFirewallConfigV2();
  EXPECT_EQ(res.body, R"({"schedules":)" + json::marshal(cfg.schedules) + "}\n");

  const auto one = call("GET", "/api/firewall/schedules/sched_night");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body,
            R"({"id":"sched_night","name":"night","description":"Late","windows":[)"
            R"({"days":[0,6],"start_time":"22:00","end_time":"06:00"}]})" "\n");
}

TEST_F(SchedulesApiTest, CreateTakesNamesAsTheyStand) {
  // "work " is not "work".
  const auto res = call("POST", "/api/firewall/schedules",
                        R"({"id":"mine","name":"work ","windows":)" + kWindow + "}");
  ASSERT_EQ(res.status, 201) << res.body;
  Schedule got;
  ASSERT_FALSE(json::unmarshal(res.body, got));
  ASSERT_TRUE(got.id.starts_with("sched_")) << got.id;
  EXPECT_EQ(got.id.substr(6).find_first_not_of("0123456789"), std::string::npos) << got.id;
  EXPECT_EQ(res.body, R"({"id":")" + got.id + R"(","name":"work ","windows":)" + kWindow + "}\n");
  const auto cfg = firewall::readFirewallConfigV2();
  ASSERT_EQ(cfg.schedules.size(), 3u);
  EXPECT_EQ(json::marshal(cfg.schedules.back()) + "\n", res.body);
  EXPECT_NE(root.read(kConfig).find("\"keep\": true"), std::string::npos);
}

TEST_F(SchedulesApiTest, RenameKeepsRulesValidAndDeleteFreesIt) {
  const auto res = call("PUT", "/api/firewall/schedules/sched_work",
                        R"({"id":"x","name":"office hours","windows":)" + kWindow + "}");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body,
            R"({"id":"sched_work","name":"office hours","windows":)" + kWindow + "}\n");
  auto cfg = firewall::readFirewallConfigV2();
  EXPECT_EQ(cfg.schedules[0].name, "office hours") << "in place";
  EXPECT_EQ(cfg.rules[0].schedule, "sched_work");

  const auto del = call("DELETE", "/api/firewall/schedules/sched_night");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, R"({"deleted":"sched_night"})" "\n");
  cfg = firewall::readFirewallConfigV2();
  ASSERT_EQ(cfg.schedules.size(), 1u);
  EXPECT_EQ(call("GET", "/api/firewall/schedules/sched_night").status, 404);
}

}  // namespace
}  // namespace zyt::objects
