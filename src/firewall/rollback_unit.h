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
  std::string routes;  // a shell file of ip commands
  std::string applied;
  std::string appliedBefore;
  std::string pending;
  std::string fired;
};

// The shell command the timer runs: load the rollback file, which replaces
// the user and NAT tables in one batch (should it fail, the new tables are
// deleted), put the routes back, put the applied-policy record back, remove
// the pending record, leave the fired mark and log through the system
// logger. Paths that need quoting for /bin/sh are single-quoted.
std::string rollbackCommand(const RollbackFiles& files);

// Cancels any armed rollback, then arms "zyt-fw-rollback.timer" to run
// `command` with /bin/sh after `seconds` (1 when 0 or less). On success
// `unit` is "zyt-fw-rollback"; a failure reads "ERROR: OUTPUT".
Error scheduleRollback(const std::string& command, int64_t seconds, std::string& unit);

// Stops the timer and clears failed state; harmless when nothing is armed.
// Fails only when the timer is still armed afterwards: it will then undo
// what its caller would call confirmed.
Error cancelRollback();

// True exactly while systemd reports the timer as loaded.
bool rollbackArmed();

}  // namespace zyt::firewall
