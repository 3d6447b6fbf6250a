#pragma once
// The release's pinned Debian packages: which differ from what is installed,
// whether the mirror offers the pinned version and a dry run passes, their
// installation under the package lock, and its history.
#include <string>
#include <string_view>
#include <tuple>

#include "platform/error.h"
#include "platform/guarded.h"
#include "platform/json.h"

namespace zyt::system {

struct APTUpgradeable {
  std::string name;
  std::string installed_version;
  std::string target_version;
  std::string reason;
  std::string severity;
  bool upgrade_ready = false;
  std::string upgrade_blocker;

  static constexpr std::string_view jsonName = "APTUpgradeable";
  static constexpr auto jsonFields() {
    using json::kOmitEmpty;
    return json::Fields{json::field("name", &APTUpgradeable::name),
                      json::field("installed_version", &APTUpgradeable::installed_version),
                      json::field("target_version", &APTUpgradeable::target_version),
                      json::field("reason", &APTUpgradeable::reason, kOmitEmpty),
                      json::field("severity", &APTUpgradeable::severity, kOmitEmpty),
                      json::field("upgrade_ready", &APTUpgradeable::upgrade_ready),
                      json::field("upgrade_blocker", &APTUpgradeable::upgrade_blocker, kOmitEmpty)};
  }
};

struct APTStatus {
  bool mirror_reachable = false;
  std::string mirror_last_sync;
  json::Slice<APTUpgradeable> upgradeable;
  bool install_in_progress = false;
  std::string install_status;

  static constexpr std::string_view jsonName = "APTStatus";
  static constexpr auto jsonFields() {
    using json::kOmitEmpty;
    return json::Fields{json::field("mirror_reachable", &APTStatus::mirror_reachable),
                      json::field("mirror_last_sync", &APTStatus::mirror_last_sync, kOmitEmpty),
                      json::field("upgradeable", &APTStatus::upgradeable),
                      json::field("install_in_progress", &APTStatus::install_in_progress),
                      json::field("install_status", &APTStatus::install_status, kOmitEmpty)};
  }
};

struct APTPackageOutcome {
  std::string name;
  std::string from;
  std::string to;
  std::string outcome;
  std::string detail;

  static constexpr std::string_view jsonName = "APTPackageOutcome";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("name", &APTPackageOutcome::name),
                      json::field("from", &APTPackageOutcome::from),
                      json::field("to", &APTPackageOutcome::to),
                      json::field("outcome", &APTPackageOutcome::outcome),
                      json::field("detail", &APTPackageOutcome::detail, json::kOmitEmpty)};
  }
};

struct APTHistoryEntry {
  std::string timestamp;
  json::Slice<APTPackageOutcome> packages;
  std::string overall;
  std::string detail;

  static constexpr std::string_view jsonName = "APTHistoryEntry";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("timestamp", &APTHistoryEntry::timestamp),
                      json::field("packages", &APTHistoryEntry::packages),
                      json::field("overall", &APTHistoryEntry::overall),
                      json::field("detail", &APTHistoryEntry::detail, json::kOmitEmpty)};
  }
};

struct APTHistory {
  json::Slice<APTHistoryEntry> entries;

  static constexpr std::string_view jsonName = "APTHistory";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("entries", &APTHistory::entries)};
  }
};

extern SharedGuarded<APTStatus> aptState;

// A text longer than n bytes: its first n bytes and "...".
std::string truncate(std::string_view s, size_t n);

// The installed version of a fully installed package ("ii"); empty otherwise.
std::string installedDpkgVersion(const std::string& name);
bool aptHasVersion(const std::string& name, const std::string& version);
// The dry run's output when it fails, else empty.
std::string aptSimulate(const std::string& name, const std::string& version);

void refreshAPTStatus();
APTStatus aptStateCopy();
Error applyAPTUpgrades();

void recordAPTHistory(json::Slice<APTPackageOutcome> outcomes, const std::string& overall,
                      const std::string& detail);
APTHistory readAPTHistory();

}  // namespace zyt::system

ZYT_JSON_EXTERN(zyt::system::APTUpgradeable);
ZYT_JSON_EXTERN(zyt::system::APTStatus);
ZYT_JSON_EXTERN(zyt::system::APTPackageOutcome);
ZYT_JSON_EXTERN(zyt::system::APTHistoryEntry);
ZYT_JSON_EXTERN(zyt::system::APTHistory);
