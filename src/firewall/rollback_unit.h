#pragma once
// The confirmed apply's safety net: a transient systemd timer that runs the
// rollback command unless it is stopped first. The timer belongs to systemd,
// so it fires whether or not the service is still running.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zyt::firewall {

inline constexpr std::string_view kRollbackUnit = "zyt-fw-rollback";

// What the timer puts back: the tables' file, and the record of the applied
// policy as it was before the apply (when there was none, the record goes).
struct RollbackFiles {
  std::string tables;
  std::string applied;
  std::string appliedBefore;
  std::string pending;
};

// The shell command the timer runs: delete the user and NAT tables, load the
// rollback file, put the applied-policy record back, remove the pending
// record and log through the system logger. Paths that need quoting for
// /bin/sh are single-quoted.
std::string rollbackCommand(const RollbackFiles& files);

// Cancels any armed rollback, then arms "zyt-fw-rollback.timer" to run
// `command` with /bin/sh after `seconds` (1 when 0 or less). On success
// `unit` is "zyt-fw-rollback"; a failure reads "ERROR: OUTPUT".
Error scheduleRollback(const std::string& command, int64_t seconds, std::string& unit);

// Stops the timer and clears failed state; harmless when nothing is armed.
void cancelRollback();

// True exactly while systemd reports the timer as loaded.
bool rollbackArmed();

}  // namespace zyt::firewall
