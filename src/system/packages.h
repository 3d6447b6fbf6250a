#pragma once
// The package inventory (installed, the appliance's own, upgradable), the
// mirror check, and the upgrade that runs detached from the service as a
// transient unit so that it survives the service's own restart.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/error.h"
#include "platform/guarded.h"
#include "platform/json.h"
#include "platform/outcome.h"

namespace zyt::system {

struct PkgInfo {
  std::string name;
  std::string installed_version;
  std::string candidate_version;
  bool upgradable = false;
  bool is_zyt = false;
  std::string section;
  std::string summary;

  static constexpr std::string_view jsonName = "PkgInfo";
  static constexpr auto jsonFields() {
    using json::kOmitEmpty;
    return json::Fields{json::field("name", &PkgInfo::name),
                      json::field("installed_version", &PkgInfo::installed_version),
                      json::field("candidate_version", &PkgInfo::candidate_version, kOmitEmpty),
                      json::field("upgradable", &PkgInfo::upgradable),
                      json::field("is_zyt", &PkgInfo::is_zyt),
                      json::field("section", &PkgInfo::section, kOmitEmpty),
                      json::field("summary", &PkgInfo::summary, kOmitEmpty)};
  }
};

struct PackagesState {
  bool mirror_reachable = false;
  std::string last_refresh;
  int64_t total_installed = 0;
  int64_t upgradable_count = 0;
  json::Slice<PkgInfo> zyt_packages;
  json::Slice<PkgInfo> upgradable;
  // The failures of the last check and of the last listing, until each
  // runs clean: the two below, "; " between them.
  std::string refresh_error;
  bool install_in_progress = false;
  std::string install_status;
  std::string check_error;    // not in the reply on its own
  std::string listing_error;  // not in the reply on its own

  static constexpr std::string_view jsonName = "PackagesState";
  static constexpr auto jsonFields() {
    using json::kOmitEmpty;
    return json::Fields{json::field("mirror_reachable", &PackagesState::mirror_reachable),
                      json::field("last_refresh", &PackagesState::last_refresh),
                      json::field("total_installed", &PackagesState::total_installed),
                      json::field("upgradable_count", &PackagesState::upgradable_count),
                      json::field("zyt_packages", &PackagesState::zyt_packages),
                      json::field("upgradable", &PackagesState::upgradable),
                      json::field("refresh_error", &PackagesState::refresh_error, kOmitEmpty),
                      json::field("install_in_progress", &PackagesState::install_in_progress),
                      json::field("install_status", &PackagesState::install_status, kOmitEmpty)};
  }
};

struct UpgradeStatus {
  bool in_progress = false;
  std::string stage;
  std::string detail;
  std::string started_at;
  std::string finished_at;
  bool success = false;

  static constexpr std::string_view jsonName = "upgradeStatus";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("in_progress", &UpgradeStatus::in_progress),
                      json::field("stage", &UpgradeStatus::stage),
                      json::field("detail", &UpgradeStatus::detail),
                      json::field("started_at", &UpgradeStatus::started_at),
                      json::field("finished_at", &UpgradeStatus::finished_at),
                      json::field("success", &UpgradeStatus::success)};
  }
};

extern SharedGuarded<PackagesState> pkgState;

bool isZytPackage(std::string_view name);
// 1 to 100 bytes of letters, digits, "+", "-", "." and ":", beginning with a
// letter or digit, so a name never reads as an option.
bool isSafePkgName(std::string_view name);
std::string sanitizeUnit(std::string_view target);

void refreshPackages();
PackagesState pkgStateCopy();
// The mirror check: package repair when no package tool runs, then the
// package-list update; its two fields are set (a failed repair is named in
// "refresh_error" too) and the inventory refreshed.
void checkPackages();
// The failed repair, if it ran and failed.
Error clearStaleAptLocks();

UpgradeStatus readUpgradeStatus();
// The upgrade script with its fixed paths inside the service's root.
std::string upgradeScript();
// Through systemd-run, or the setsid form when that fails (the failure then
// goes to `warnings`).
Error startDetachedUpgrade(const std::vector<std::string>& names, Steps& warnings);
// An upgrade counts as running while the status file says so and either a
// "zyt-upgrade-*" unit is active or the script is running; otherwise it was
// interrupted.
bool upgradeRunning();

// The guard and the start together, one request at a time.
enum class UpgradeStart { Started, Running, Failed };
UpgradeStart requestUpgrade(const std::vector<std::string>& names, Error& err, Steps& warnings);

struct RebootState {
  bool required = false;
  json::Slice<std::string> packages;
};
RebootState rebootRequired();

}  // namespace zyt::system

ZYT_JSON_EXTERN(zyt::system::PkgInfo);
ZYT_JSON_EXTERN(zyt::system::PackagesState);
ZYT_JSON_EXTERN(zyt::system::UpgradeStatus);
