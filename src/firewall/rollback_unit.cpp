#include "firewall/rollback_unit.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/gotext.h"
#include "platform/process.h"

namespace zyt::firewall {

namespace {

using namespace std::chrono_literals;

// systemctl and systemd-run answer at once; a hung bus must not hang the apply.
constexpr auto kSystemdTimeout = 30s;

RunResult runSystemd(std::vector<std::string> argv, bool combined) {
  RunOptions o;
  o.argv = std::move(argv);
  o.combinedOutput = combined;
  o.timeout = kSystemdTimeout;
  return runProcess(o);
}

bool shellSafe(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' ||
                    c == ':' || c == '@' || c == '%';
    if (!ok) return false;
  }
  return true;
}

std::string shellWord(std::string_view s) {
  if (shellSafe(s)) return std::string(s);
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string rollbackCommand(const std::string& rollbackFile, const std::string& pendingFile) {
  return fmt::format(
      "nft delete table inet zyt_user 2>/dev/null; nft -f {} 2>/dev/null; rm -f {}; "
      "logger -t zyt-fw 'AUTO-ROLLBACK fired'",
      shellWord(rollbackFile), shellWord(pendingFile));
}

Error scheduleRollback(const std::string& command, int64_t seconds, std::string& unit) {
  cancelRollback();
  const int64_t n = seconds > 0 ? seconds : 1;
  const RunResult r = runSystemd({"systemd-run", fmt::format("--unit={}", kRollbackUnit),
                                  fmt::format("--on-active={}s", n),
                                  "--timer-property=AccuracySec=1s", "--collect", "/bin/sh", "-c",
                                  command},
                                 true);
  if (r.error) return errorf("{}: {}", r.error.message(), r.out);
  unit = std::string(kRollbackUnit);
  return {};
}

void cancelRollback() {
  const std::string timer = fmt::format("{}.timer", kRollbackUnit);
  const std::string service = fmt::format("{}.service", kRollbackUnit);
  runSystemd({"systemctl", "stop", timer}, true);
  runSystemd({"systemctl", "reset-failed", service, timer}, true);
}

bool rollbackArmed() {
  const RunResult r = runSystemd(
      {"systemctl", "show", fmt::format("{}.timer", kRollbackUnit), "--property=LoadState",
       "--value"},
      false);
  return go::trimSpace(r.out) == "loaded";
}

}  // namespace zyt::firewall
