#include "appliance/power.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/root.h"
#include "platform/tasks.h"
#include "platform/tools.h"
#include "platform/json_codec.h"

namespace zyt::appliance {

std::string powerVerb(const std::string& action) {
  if (action == "reboot") return "reboot";
  if (action == "poweroff" || action == "shutdown") return "poweroff";
  return {};
}

void schedulePower(const std::string& verb, std::chrono::milliseconds delay) {
  spawnTask("power " + verb, [verb, delay] {
    std::this_thread::sleep_for(delay);
    // After the reply: the log is the only one left to tell.
    if (const RunResult r = tools::run("systemctl", {verb}, {.combinedOutput = true}); r.error) {
      logf("power: systemctl {}: {}: {}", verb, r.error.message(), text::trimSpace(r.out));
    }
  });
}

ClockReading readClock() {
  ClockReading c;
  const int64_t nano = text::nowUnixNano();
  c.epoch_ms = nano / 1000000;
  c.iso = text::formatRFC3339(nano);
  const time_t t = static_cast<time_t>(nano / 1000000000);
  struct tm tm {};
  localtime_r(&t, &tm);
  c.tz_name = tm.tm_zone ? tm.tm_zone : "";
  c.tz_offset = tm.tm_gmtoff;
  std::string up;
  if (!readFile(sysPath("/proc/uptime"), up)) {
    const auto f = text::fields(up);
    // A decimal fraction, cut to whole seconds.
    const std::string_view first = f.empty() ? std::string_view() : std::string_view(f[0]);
    const size_t dot = first.find('.');
    const std::string_view whole = first.substr(0, dot);
    const std::string_view frac = dot == std::string_view::npos ? "" : first.substr(dot + 1);
    const auto digits = [](std::string_view s) {
      return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    };
    int64_t secs = 0;
    if (!whole.empty() && digits(whole) && digits(frac) && !text::atoi(whole, secs))
      c.uptime_s = secs;
  }
  return c;
}

}  // namespace zyt::appliance

ZYT_JSON_INSTANTIATE(zyt::appliance::ClockReading);
