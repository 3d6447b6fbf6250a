// Schedules: the checks of a schedule and its windows.
#include "objects/schedules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zyt::objects {
namespace {

ScheduleWindow window(std::vector<int64_t> days, std::string start, std::string end) {
  ScheduleWindow w;
  w.days = std::move(days);
  w.start_time = std::move(start);
  w.end_time = std::move(end);
  return w;
}

Schedule schedule(std::string name, std::vector<ScheduleWindow> windows) {
  Schedule s;
  s.name = std::move(name);
  s.windows = std::move(windows);
  return s;
}

TEST(Schedules, ValidHHMM) {
  for (const char* t : {"00:00", "23:59", "07:05", "12:30"}) EXPECT_TRUE(validHHMM(t)) << t;
  for (const char* t : {"24:00", "07:60", "9:30", "09:3", "09:300", "09-30", "0a:30", " 9:30",
                        "", "+9:30", "09:3\"", "23:59:59"}) {
    EXPECT_FALSE(validHHMM(t)) << t;
  }
}

TEST(Schedules, ValidateSchedule) {
  const ScheduleWindow workdays = window({1, 2, 3, 4, 5}, "08:00", "17:00");
  struct Case {
    const char* what;
    Schedule sched;
    std::string want;  // "" accepted
  };
  const Case cases[] = {
      {"workdays", schedule("work", {workdays}), ""},
      {"across midnight", schedule("night", {window({1, 2, 3, 4, 5}, "22:00", "06:00")}), ""},
      {"repeated days in any order", schedule("x", {window({6, 0, 6}, "00:00", "23:59")}), ""},
      {"name with blanks around it", schedule(" work ", {workdays}), ""},
      {"blank name", schedule("   ", {workdays}), "schedule name required"},
      {"name before windows", schedule("\t", {}), "schedule name required"},
      {"no window", schedule("x", {}), "at least one window required"},
      {"no day", schedule("x", {workdays, window({}, "08:00", "09:00")}),
       "window 1: at least one day required"},
      {"day 7 in the second window", schedule("x", {workdays, window({1, 7}, "08:00", "09:00")}),
       "window 1: invalid day 7"},
      {"negative day", schedule("x", {window({-1}, "08:00", "09:00")}),
       "window 0: invalid day -1"},
      {"days before times", schedule("x", {window({9}, "bad", "bad")}), "window 0: invalid day 9"},
      {"start 24:00", schedule("x", {window({1}, "24:00", "09:00")}),
       "window 0: invalid start_time \"24:00\" (want HH:MM)"},
      {"start with a quote", schedule("x", {window({1}, "0\":00", "09:00")}),
       "window 0: invalid start_time \"0\\\":00\" (want HH:MM)"},
      {"end of four characters", schedule("x", {window({1}, "08:00", "9:30")}),
       "window 0: invalid end_time \"9:30\""},
      {"minute 60", schedule("x", {window({1}, "08:00", "07:60")}),
       "window 0: invalid end_time \"07:60\""},
      {"missing end", schedule("x", {window({1}, "08:00", "")}),
       "window 0: invalid end_time \"\""},
      {"equal times", schedule("x", {workdays, workdays, window({2}, "10:00", "10:00")}),
       "window 2: start_time and end_time must differ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Error err = validateSchedule(c.sched);
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
}

TEST(Schedules, RulesUsingSchedule) {
  json::Slice<firewall::FirewallRuleV2> rules(3);
  rules[0].id = "a";
  rules[0].schedule = "sched_1";
  rules[1].id = "b";
  rules[1].schedule = "work";  // a name is not an id
  rules[2].id = "c";
  rules[2].schedule = "sched_1";
  rules[2].enabled = false;
  EXPECT_EQ(rulesUsingSchedule(rules, "sched_1"), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(rulesUsingSchedule(rules, "sched_2").empty());
}

}  // namespace
}  // namespace zyt::objects
