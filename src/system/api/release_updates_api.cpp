#include "system/api/release_updates_api.h"

#include "platform/tasks.h"
#include "system/package_lock.h"
#include "system/release_install.h"
#include "system/release_manifest.h"

namespace zyt::system {

api::Result handleUpdatesStatus(const api::Request&) {
  UpdateState s = updateStateCopy();
  s.current_version = currentBoxVersion();
  return api::Reply::json(200, s);
}

api::Result handleUpdatesCheck(const api::Request&) {
  if (Error err = pollManifest()) return api::Failure(502, err.message());
  return api::Reply::json(200, updateStateCopy());
}

namespace {

struct ApplyReply {
  bool started = true;
  std::string note = "Apply running in background. Poll /api/system/updates for status.";

  static constexpr std::string_view jsonName = "applyReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("started", &ApplyReply::started),
                      json::field("note", &ApplyReply::note)};
  }
};

struct RolledBackReply {
  bool rolled_back = true;

  static constexpr std::string_view jsonName = "rolledBackReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("rolled_back", &RolledBackReply::rolled_back)};
  }
};

}  // namespace

api::Result handleUpdatesApply(const api::Request&) {
  spawnTask("release install", [] {
    std::string installed;
    if (Error err = applyUpdate(installed)) setInstallStatus(false, "FAILED: " + err.message());
  });
  return api::Reply::json(202, ApplyReply{});
}

api::Result handleUpdatesHistory(const api::Request&) {
  return api::Reply::json(200, readHistory());
}

api::Result handleUpdatesRollback(const api::Request&) {
  std::string snapshot;
  for (const auto& e : readHistory().entries) {
    if (e.outcome == "success" && !e.snapshot_path.empty()) {
      snapshot = e.snapshot_path;
      break;
    }
  }
  if (snapshot.empty()) return api::notFound("no rollback snapshot available");
  std::lock_guard lock(updateLock);
  setInstallStatus(true, "rolling back");
  struct ClearStatus {
    ~ClearStatus() { setInstallStatus(false, ""); }
  } clearStatus;
  if (!anyPrevItems()) {
    // A missing snapshot is named first: it is what the administrator sees.
    if (Error err = rollbackFromSnapshot(snapshot)) return api::internal(err.message());
    return api::conflict("nothing to roll back");
  }
  if (Error err = rollbackFromSnapshot(snapshot)) {
    recordHistory(currentBoxVersion(), "(rolled back)", "failed", "manual rollback: " + err.message(),
                  snapshot);
    return api::internal(err.message());
  }
  // Staged items are not put live by a rollback: only the restart.
  scheduleRestart();
  recordHistory(currentBoxVersion(), "(rolled back)", "success", "manual rollback", snapshot);
  return api::Reply::json(200, RolledBackReply{});
}

}  // namespace zyt::system
