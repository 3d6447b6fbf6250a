#pragma once
// Installing a release from the cached manifest: preflight, download,
// signature and checksum, snapshot, unpack, migrations, staging, swap and a
// restart whose outcome the restarted process confirms; a timer that
// systemd owns moves the previous files back when no confirmation comes.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/error.h"
#include "platform/file_set.h"
#include "platform/json.h"
#include "system/release_manifest.h"

namespace zyt::system {

struct UpdateHistoryEntry {
  std::string timestamp;
  std::string from_version;
  std::string to_version;
  std::string outcome;
  std::string detail;
  std::string snapshot_path;

  static constexpr std::string_view jsonName = "UpdateHistoryEntry";
  static constexpr auto jsonFields() {
    using json::kOmitEmpty;
    return json::Fields{json::field("timestamp", &UpdateHistoryEntry::timestamp),
                      json::field("from_version", &UpdateHistoryEntry::from_version),
                      json::field("to_version", &UpdateHistoryEntry::to_version),
                      json::field("outcome", &UpdateHistoryEntry::outcome),
                      json::field("detail", &UpdateHistoryEntry::detail, kOmitEmpty),
                      json::field("snapshot_path", &UpdateHistoryEntry::snapshot_path, kOmitEmpty)};
  }
};

struct UpdateHistory {
  json::Slice<UpdateHistoryEntry> entries;

  static constexpr std::string_view jsonName = "UpdateHistory";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("entries", &UpdateHistory::entries)};
  }
};

// The swap that waits for the restarted process to confirm it.
struct UpdatePending {
  std::string from_version;
  std::string to_version;
  std::string snapshot_path;

  static constexpr std::string_view jsonName = "updatePending";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("from_version", &UpdatePending::from_version),
                      json::field("to_version", &UpdatePending::to_version),
                      json::field("snapshot_path", &UpdatePending::snapshot_path)};
  }
};

inline constexpr std::string_view kUpdateRollbackUnit = "zyt-update-rollback";
// Restart, start-up and the 90-second check fit well inside it.
inline constexpr std::chrono::seconds kConfirmWindow{180};
inline constexpr std::chrono::seconds kSmokeLimit{90};

// Serialises installs and rollbacks: a work lock of rank 2 (platform/guarded.h).
extern std::mutex updateLock;

// Runs one install; the installed (target) version on success.
Error applyUpdate(std::string& installed);

Error downloadFile(const std::string& url, const std::string& dest);
Error minisignVerify(const std::string& file, const std::string& sig);
Error sha256OfFile(const std::string& path, std::string& hex);
Error runPreflight(const ManifestPreflight& p);
Error snapshotInstall(const std::string& dir);
Error installFromStaging(const std::string& unpackDir, const std::string& version);
// Moves live items to ".prev" and staged ".new" items live, as one file set
// (platform/file_set.h) whose journal is releaseJournalPath().
Error swapStaged();
std::string releaseJournalPath();
// systemctl restart zyt-api two seconds from now, in the background.
void scheduleRestart();
Error smokeTest(std::chrono::seconds limit = kSmokeLimit);
// Puts the ".prev" items live as one file set, all of them or none; the
// error names the item that failed. `seams` lets a test fail a step.
Error rollbackFromSnapshot(const std::string& dir, const FileSetSeams& seams = {});
bool anyPrevItems();
void removeStagedItems();
void cleanupOldSnapshots(size_t keep);

void recordHistory(const std::string& from, const std::string& to, const std::string& outcome,
                   const std::string& detail, const std::string& snapshot);
UpdateHistory readHistory();

// The shell command of the confirmation timer.
std::string updateRollbackCommand();
// The start-up step: confirm a pending swap by asking our own /api/me, or
// record the rollback the timer made.
void confirmPendingUpdate();

}  // namespace zyt::system

ZYT_JSON_EXTERN(zyt::system::UpdateHistoryEntry);
ZYT_JSON_EXTERN(zyt::system::UpdateHistory);
ZYT_JSON_EXTERN(zyt::system::UpdatePending);
