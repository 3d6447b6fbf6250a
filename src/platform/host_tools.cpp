#include "platform/host_tools.h"

#include <fmt/core.h>

#include "platform/text.h"
#include "platform/process.h"
#include "platform/tools.h"

namespace zyt {

bool commandExists(const std::string& name) { return !name.empty() && !lookPath(name).empty(); }

std::string systemdActive(const std::string& unit) {
  RunResult r = tools::run("systemctl", {"is-active", unit});
  if (r.error) return "inactive";
  return std::string(text::trimSpace(r.out));
}

BoundedOutput journalctlBounded(tools::ProgramName program, std::vector<std::string> args) {
  RunResult r = tools::run(program, std::move(args));
  return {std::move(r.out), std::move(r.error)};
}

std::optional<int64_t> parseJournalAbsTime(std::string_view line) {
  const std::vector<std::string> f = text::fields(line);
  if (f.empty()) return std::nullopt;
  std::string stamp = f.front();
  if (size_t comma = stamp.find(','); comma != std::string::npos) {
    size_t end = comma + 1;
    while (end < stamp.size() && stamp[end] >= '0' && stamp[end] <= '9') ++end;
    stamp.erase(comma, end - comma);
  }
  // Date and time to the second, then an optional fraction, then the zone.
  constexpr size_t kBase = 19;
  if (stamp.size() < kBase) return std::nullopt;
  size_t zone = kBase;
  if (zone < stamp.size() && stamp[zone] == '.') {
    ++zone;
    while (zone < stamp.size() && stamp[zone] >= '0' && stamp[zone] <= '9') ++zone;
  }
  std::string_view z = std::string_view(stamp).substr(zone);
  std::string rfc = stamp.substr(0, zone);
  if (z.empty()) {
    rfc += 'Z';  // no zone: UTC
  } else if (z == "Z" || (z.size() == 6 && z[3] == ':')) {
    rfc += z;
  } else if (z.size() == 5 && (z[0] == '+' || z[0] == '-')) {
    rfc += fmt::format("{}:{}", z.substr(0, 3), z.substr(3));
  } else {
    return std::nullopt;
  }
  std::optional<int64_t> nanos = text::parseRFC3339(rfc);
  if (!nanos) return std::nullopt;
  int64_t sec = *nanos / 1'000'000'000;
  if (*nanos % 1'000'000'000 < 0) --sec;
  return sec;
}

std::string relativeTime(int64_t unixSeconds, int64_t nowUnixSeconds) {
  int64_t d = nowUnixSeconds - unixSeconds;
  if (d < 0) d = 0;
  if (d < 60) return fmt::format("{}s ago", d);
  if (d < 3600) return fmt::format("{}m ago", d / 60);
  const int64_t hours = d / 3600;
  if (hours >= 24) return fmt::format("{}d ago", hours / 24);
  return fmt::format("{}h ago", hours);
}

std::string relativeTime(int64_t unixSeconds) {
  return relativeTime(unixSeconds, text::nowUnixNano() / 1'000'000'000);
}

}  // namespace zyt
