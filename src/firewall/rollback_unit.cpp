#include "firewall/rollback_unit.h"

#include <fmt/core.h>

#include "platform/text.h"
#include "platform/shell.h"
#include "platform/tools.h"

namespace zyt::firewall {

std::string rollbackCommand(const RollbackFiles& files) {
  const std::string tables = shellQuote(files.tables);
  const std::string applied = shellQuote(files.applied);
  return fmt::format(
      "nft -f {} 2>/dev/null || {{ nft delete table inet zyt_user 2>/dev/null; "
      "nft delete table inet zyt_nat 2>/dev/null; }}; sh {} 2>/dev/null; "
      "mv -f {} {} 2>/dev/null || rm -f {}; rm -f {}; : > {}; "
      "logger -t zyt-fw 'AUTO-ROLLBACK fired'",
      tables, shellQuote(files.routes), shellQuote(files.appliedBefore), applied, applied,
      shellQuote(files.pending), shellQuote(files.fired));
}

Error scheduleRollback(const std::string& command, int64_t seconds, std::string& unit) {
  if (Error e = cancelRollback()) return e;
  const int64_t n = seconds > 0 ? seconds : 1;
  const RunResult r = tools::run("systemd-run",
      {fmt::format("--unit={}", kRollbackUnit), fmt::format("--on-active={}s", n),
       "--timer-property=AccuracySec=1s", "--collect", "/bin/sh", "-c", command},
      {.combinedOutput = true});
  if (r.error) return errorf("{}: {}", r.error.message(), r.out);
  unit = std::string(kRollbackUnit);
  return {};
}

Error cancelRollback() {
  const std::string timer = fmt::format("{}.timer", kRollbackUnit);
  const std::string service = fmt::format("{}.service", kRollbackUnit);
  // Nothing armed is the usual case, and stopping nothing fails: a failed
  // stop counts only while the timer is still there.
  const RunResult stopped = tools::run("systemctl", {"stop", timer}, tools::kCombined);
  tools::run("systemctl", {"reset-failed", service, timer}, tools::kCombined)
      .ignored("no unit left failed is the usual case");
  if (stopped.error && rollbackArmed()) {
    return errorf("the rollback timer could not be stopped: systemctl stop {}: {}: {}", timer,
                  stopped.error.message(), text::trimSpace(stopped.out));
  }
  return {};
}

bool rollbackArmed() {
  const RunResult r = tools::run("systemctl",
      {"show", fmt::format("{}.timer", kRollbackUnit), "--property=LoadState", "--value"});
  return text::trimSpace(r.out) == "loaded";
}

}  // namespace zyt::firewall
