#pragma once
// Small questions the inspection, VPN and status views ask of the host: is a
// program installed, what state is a unit in, what did the journal log.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/tools.h"

namespace zyt {

// True when `name` is found on the service's PATH; the program is never run.
bool commandExists(const std::string& name);

// The trimmed output of "systemctl is-active UNIT"; "inactive" whenever the
// command fails (a stopped or failed unit, a missing systemctl), whatever it
// printed.
std::string systemdActive(const std::string& unit);

// Runs `program` with `args` under a 3-second deadline. Standard error is
// dropped. On a deadline the program is killed and the output gathered so far
// comes back together with the error, so callers may still use it.
struct BoundedOutput {
  std::string out;
  Error error;
};
BoundedOutput journalctlBounded(tools::ProgramName program, std::vector<std::string> args);

// The time stamp at the head of a journal line in the short ISO form, as Unix
// seconds: a fraction after "," is dropped; "+hhmm", RFC 3339 ("Z" or
// "+hh:mm") and no zone at all (read as UTC) are accepted.
std::optional<int64_t> parseJournalAbsTime(std::string_view line);

// "%ds ago", "%dm ago", "%dh ago" or "%dd ago" for a Unix time in seconds;
// times in the future read as now.
std::string relativeTime(int64_t unixSeconds);
std::string relativeTime(int64_t unixSeconds, int64_t nowUnixSeconds);

}  // namespace zyt
