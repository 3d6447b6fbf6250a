#pragma once
// Schedules: named sets of weekly time windows. A rule names a schedule by
// its id (so a rename changes no rule) and then matches only inside its
// windows.
#include <string>
#include <string_view>
#include <vector>

#include "model/firewall_v2.h"
#include "model/object_records.h"
#include "platform/error.h"

namespace zyt::objects {

// A name with something besides white space, at least one window, and in
// each window at least one day, days 0-6 and two different valid times.
Error validateSchedule(const Schedule& schedule);

// "HH:MM" with an hour 00-23 and a minute 00-59, exactly five bytes. The
// compiler writes such times inside double quotes and accepts nothing else.
bool validHHMM(std::string_view text);

// The ids of the rules, enabled or not, whose `schedule` is the id.
std::vector<std::string> rulesUsingSchedule(const json::Slice<firewall::FirewallRuleV2>& rules,
                                            const std::string& scheduleId);

}  // namespace zyt::objects
