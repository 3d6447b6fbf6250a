#pragma once
// The release manifest: fetched over HTTPS, checked field by field (its text
// later becomes paths, URLs and package arguments), cached in memory, and the
// release-update status built from it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/error.h"
#include "platform/guarded.h"
#include "platform/json.h"

namespace zyt::system {

inline constexpr std::string_view ZytVersion = "0.0.0-dev";
// Bytes of a manifest body that are read; the rest is cut.
inline constexpr size_t kManifestMaxBytes = 524288;

struct ManifestTarball {
  std::string url;
  std::string sha256;
  int64_t size_bytes = 0;
  std::string minisign_sig_url;

  static constexpr std::string_view jsonName = "ManifestTarball";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("url", &ManifestTarball::url),
                      json::field("sha256", &ManifestTarball::sha256),
                      json::field("size_bytes", &ManifestTarball::size_bytes),
                      json::field("minisign_sig_url", &ManifestTarball::minisign_sig_url)};
  }
};

struct ManifestPreflight {
  std::string min_kernel;
  int64_t min_disk_free_gb = 0;
  int64_t min_ram_mb = 0;
  json::Slice<std::string> required_modules;

  static constexpr std::string_view jsonName = "ManifestPreflight";
  static constexpr auto jsonFields() {
    using json::kOmitEmpty;
    return json::Fields{
        json::field("min_kernel", &ManifestPreflight::min_kernel, kOmitEmpty),
        json::field("min_disk_free_gb", &ManifestPreflight::min_disk_free_gb, kOmitEmpty),
        json::field("min_ram_mb", &ManifestPreflight::min_ram_mb, kOmitEmpty),
        json::field("required_modules", &ManifestPreflight::required_modules, kOmitEmpty)};
  }
};

struct ManifestMigration {
  std::string id;
  std::string script_path;
  std::string description;

  static constexpr std::string_view jsonName = "ManifestMigration";
  static constexpr auto jsonFields() {
    return json::Fields{
        json::field("id", &ManifestMigration::id),
        json::field("script_path", &ManifestMigration::script_path),
        json::field("description", &ManifestMigration::description, json::kOmitEmpty)};
  }
};

struct ManifestAPTPackage {
  std::string name;
  std::string version;
  std::string reason;
  std::string severity;

  static constexpr std::string_view jsonName = "ManifestAPTPackage";
  static constexpr auto jsonFields() {
    using json::kOmitEmpty;
    return json::Fields{json::field("name", &ManifestAPTPackage::name),
                      json::field("version", &ManifestAPTPackage::version),
                      json::field("reason", &ManifestAPTPackage::reason, kOmitEmpty),
                      json::field("severity", &ManifestAPTPackage::severity, kOmitEmpty)};
  }
};

struct ReleaseManifest {
  int64_t schema_version = 0;
  std::string current_version;
  std::string released_at;
  std::string min_box_version;
  std::string release_notes;
  ManifestTarball tarball;
  json::Slice<ManifestAPTPackage> apt_packages;
  ManifestPreflight preflight;
  json::Slice<ManifestMigration> schema_migrations;
  bool rollback_blocked = false;

  static constexpr std::string_view jsonName = "ReleaseManifest";
  static constexpr auto jsonFields() {
    using json::kOmitEmpty;
    return json::Fields{
        json::field("schema_version", &ReleaseManifest::schema_version),
        json::field("current_version", &ReleaseManifest::current_version),
        json::field("released_at", &ReleaseManifest::released_at),
        json::field("min_box_version", &ReleaseManifest::min_box_version, kOmitEmpty),
        json::field("release_notes", &ReleaseManifest::release_notes, kOmitEmpty),
        json::field("tarball", &ReleaseManifest::tarball),
        json::field("apt_packages", &ReleaseManifest::apt_packages),
        json::field("preflight", &ReleaseManifest::preflight),
        json::field("schema_migrations", &ReleaseManifest::schema_migrations, kOmitEmpty),
        json::field("rollback_blocked", &ReleaseManifest::rollback_blocked, kOmitEmpty)};
  }
};

struct UpdateState {
  std::string current_version;
  std::string latest_version;
  bool update_available = false;
  std::string last_checked;
  std::string last_check_error;
  std::optional<ReleaseManifest> manifest;
  bool install_in_progress = false;
  std::string install_status;

  static constexpr std::string_view jsonName = "UpdateState";
  static constexpr auto jsonFields() {
    using json::kOmitEmpty;
    return json::Fields{json::field("current_version", &UpdateState::current_version),
                      json::field("latest_version", &UpdateState::latest_version, kOmitEmpty),
                      json::field("update_available", &UpdateState::update_available),
                      json::field("last_checked", &UpdateState::last_checked, kOmitEmpty),
                      json::field("last_check_error", &UpdateState::last_check_error, kOmitEmpty),
                      json::field("manifest", &UpdateState::manifest, kOmitEmpty),
                      json::field("install_in_progress", &UpdateState::install_in_progress),
                      json::field("install_status", &UpdateState::install_status, kOmitEmpty)};
  }
};

// The process-wide status.
extern SharedGuarded<UpdateState> updateState;

// A copy taken under the read lock.
UpdateState updateStateCopy();
// The cached manifest, if any, read under the read lock.
std::optional<ReleaseManifest> cachedManifest();

// Settings of the service, from its environment: the manifest URL
// (ZYT_UPDATE_MANIFEST_URL) and a file of trusted roots used in place of the
// system's for every release download (ZYT_UPDATE_CA_FILE, unset: system).
std::string manifestURL();
std::string releaseCAFile();

bool versionLess(std::string_view a, std::string_view b);

// Text that becomes a path or an argument: a release version, a package
// name, a package version.
bool isReleaseVersion(std::string_view v);
bool isManifestPackageName(std::string_view name);
bool isManifestPackageVersion(std::string_view version);

// Every field a later step turns into a URL, path or argument, checked;
// "bad manifest: FIELD: REASON" on the first that fails.
Error validateManifest(const ReleaseManifest& m);

void setUpdateError(const std::string& text);
void setInstallStatus(bool inProgress, const std::string& text);

Error pollManifest();
void startUpdatePoller();

// RFC 3339 local time to the second.
std::string nowRFC3339();

}  // namespace zyt::system

ZYT_JSON_EXTERN(zyt::system::ManifestTarball);
ZYT_JSON_EXTERN(zyt::system::ManifestPreflight);
ZYT_JSON_EXTERN(zyt::system::ManifestMigration);
ZYT_JSON_EXTERN(zyt::system::ManifestAPTPackage);
ZYT_JSON_EXTERN(zyt::system::ReleaseManifest);
ZYT_JSON_EXTERN(zyt::system::UpdateState);
