#pragma once
// The confirmed apply as an object of steps: lock, read, prepare, render,
// check, snapshot, arm, load, health, watch. run() takes them in order for
// the saved policy; a road that brings its own configuration (a VPN re-apply,
// a restore) can take the same steps. Each step that can fail answers with
// the reply it calls for; nothing here speaks HTTP.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/outcome.h"
#include "firewall/compiler/render_report.h"
#include "firewall/confirmation_watch.h"
#include "firewall/route_appliers.h"
#include "model/firewall_v2.h"
#include "platform/failure_kind.h"

namespace zyt::firewall {

// A step that stopped the apply: the kind and message of the error reply,
// with one more key when a tool's output explains it.
struct ApplyFailure {
  FailureKind kind = FailureKind::Internal;
  std::string message;
  std::string detailKey;  // "syntax_output" or "nft_output"; empty: none
  std::string detail;
};
using StepResult = std::optional<ApplyFailure>;  // nullopt: the step passed

class ConfirmedApply {
 public:
  // The paths and delays are fixed here; `routes` are what prepare() runs.
  explicit ConfirmedApply(RouteAppliers routes);
  ~ConfirmedApply();  // releases the lock
  ConfirmedApply(const ConfirmedApply&) = delete;
  ConfirmedApply& operator=(const ConfirmedApply&) = delete;

  // The whole apply of the saved policy; nullopt when it is live and the
  // confirmation watch runs. A step that fails after prepare() puts the
  // routes back as they were.
  StepResult run();

  // Applies of this process never overlap (409), and the lock file keeps
  // out other processes; a file left by a crashed apply is broken unless a
  // pending record says an apply awaits confirmation.
  StepResult lock();
  // The saved section, read strictly: one that cannot be decoded is refused.
  StepResult readConfig();
  // Routes, traffic shaper, FQDN refresh and resolver blocks; failures are
  // only logged.
  void prepare();
  // Compiles the configuration and writes the script file.
  StepResult render();
  // nft checks the load form, the very text load() runs.
  StepResult check();
  // Saves the live user and NAT tables as the rollback file (one batch that
  // replaces both), the routes prepare() is about to change, and the record
  // of the applied policy beside its own (an empty one when nothing was
  // applied yet).
  StepResult snapshot();
  // Arms the rollback timer and notes its unit in the apply-id file.
  StepResult arm();
  // Replaces both tables in one batch and records what was loaded; a failed
  // load disarms the rollback and puts the routes back, a record that cannot
  // be saved rolls back.
  StepResult load();
  // Asks the service itself; when it does not answer, rolls back at once.
  StepResult health();
  // Starts the watch that confirms at the next request from a real client.
  void watch();

  const FirewallConfigV2& config() const { return cfg_; }
  int64_t rollbackSeconds() const { return timings_.rollbackSeconds; }
  // The side steps that failed without stopping the apply (routes, shaper,
  // resolver blocks), for the reply's warnings.
  const Steps& warnings() const { return warnings_; }

 private:
  class LockFile;
  struct Paths {
    std::string lock, script, check, load, rollback, routes, fired, applyId, pending, applied,
        appliedBefore;
  };
  void rollBack();
  // Runs the route commands noted by prepare().
  void putRoutesBack();

  Paths paths_;
  RouteAppliers routes_;
  ApplyTimings timings_;
  std::unique_lock<std::mutex> running_;
  std::unique_ptr<LockFile> lock_;
  FirewallConfigV2 cfg_;
  std::string script_;
  RefusalRecords refused_;  // of the render of script_
  std::vector<std::vector<std::string>> routeUndo_;  // ip commands, in order
  uint64_t epoch_ = 0;  // of the rollback this apply armed
  Steps warnings_;
};

}  // namespace zyt::firewall
