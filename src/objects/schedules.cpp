#include "objects/schedules.h"

#include "platform/text.h"

namespace zyt::objects {

bool validHHMM(std::string_view t) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (t.size() != 5 || t[2] != ':') return false;
  if (!digit(t[0]) || !digit(t[1]) || !digit(t[3]) || !digit(t[4])) return false;
  return (t[0] - '0') * 10 + (t[1] - '0') <= 23 && (t[3] - '0') * 10 + (t[4] - '0') <= 59;
}

Error validateSchedule(const Schedule& schedule) {
  if (text::trimSpace(schedule.name).empty()) return Error("schedule name required");
  if (schedule.windows.empty()) return Error("at least one window required");
  for (size_t i = 0; i < schedule.windows.size(); ++i) {
    const ScheduleWindow& w = schedule.windows[i];
    if (w.days.empty()) return errorf("window {}: at least one day required", i);
    for (const int64_t d : w.days) {
      if (d < 0 || d > 6) return errorf("window {}: invalid day {}", i, d);
    }
    if (!validHHMM(w.start_time)) {
      return errorf("window {}: invalid start_time {} (want HH:MM)", i, text::quote(w.start_time));
    }
    if (!validHHMM(w.end_time)) {
      return errorf("window {}: invalid end_time {}", i, text::quote(w.end_time));
    }
    if (w.start_time == w.end_time) {
      return errorf("window {}: start_time and end_time must differ", i);
    }
  }
  return {};
}

std::vector<std::string> rulesUsingSchedule(const json::Slice<firewall::FirewallRuleV2>& rules,
                                            const std::string& scheduleId) {
  return firewall::ruleIdsWhere(
      rules, [&](const firewall::FirewallRuleV2& r) { return r.schedule == scheduleId; });
}

}  // namespace zyt::objects
