#pragma once
// Rebooting or powering off the appliance, and its clock.
#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>

#include "platform/json.h"

namespace zyt::appliance {

// The `systemctl` verb an action asks for: "reboot", or "poweroff" for
// "poweroff" and "shutdown"; empty for anything else.
std::string powerVerb(const std::string& action);
// Runs `systemctl <verb>` in a task of its own after `delay`, so that the
// reply leaves first; its outcome is not observed.
void schedulePower(const std::string& verb,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(500));

struct ClockReading {
  int64_t epoch_ms = 0;
  std::string iso, tz_name;
  int64_t tz_offset = 0, uptime_s = 0;
  static constexpr std::string_view jsonName = "clockReading";
  static constexpr auto jsonFields() {
    using json::field;
    using R = ClockReading;
    return json::Fields{field("epoch_ms", &R::epoch_ms), field("iso", &R::iso),
                      field("tz_name", &R::tz_name), field("tz_offset", &R::tz_offset),
                      field("uptime_s", &R::uptime_s)};
  }
};
ClockReading readClock();

}  // namespace zyt::appliance

ZYT_JSON_EXTERN(zyt::appliance::ClockReading);
