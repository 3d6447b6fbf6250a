#include "system/release_manifest.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/download.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/root.h"
#include "platform/tasks.h"
#include "system/package_lock.h"
#include "platform/json_codec.h"

namespace zyt::system {

SharedGuarded<UpdateState> updateState;

namespace {

constexpr std::string_view kDefaultManifestURL = "https://updates.zyt-os.net/manifest.json";

std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

bool isHTTPS(std::string_view url) {
  return url.size() > 8 && text::toLower(url.substr(0, 8)) == "https://";
}

// A migration path stays inside the unpacked archive: relative, and no
// element that climbs out.
Error checkScriptPath(std::string_view p) {
  if (p.empty()) return Error("empty");
  if (p.front() == '/') return Error("must be relative");
  for (const auto& part : text::split(p, "/")) {
    if (part == "..") return Error("must not contain \"..\"");
  }
  if (p.find('\0') != std::string_view::npos) return Error("invalid character");
  return {};
}

}  // namespace

std::string manifestURL() { return envOr("ZYT_UPDATE_MANIFEST_URL", kDefaultManifestURL); }
std::string releaseCAFile() { return envOr("ZYT_UPDATE_CA_FILE", ""); }

std::string nowRFC3339() { return text::formatRFC3339(text::nowUnixNano()); }

std::string currentBoxVersion() {
  std::string text;
  if (readFile(sysPath("/opt/zyt-os/VERSION"), text)) return std::string(ZytVersion);
  return std::string(text::trimSpace(text));
}

UpdateState updateStateCopy() { return updateState.copy(); }

std::optional<ReleaseManifest> cachedManifest() {
  return updateState.read([](const UpdateState& s) { return s.manifest; });
}

bool versionLess(std::string_view a, std::string_view b) {
  if (a == b) return false;
  auto core = [](std::string_view v) {
    const size_t dash = v.find('-');
    return text::split(dash == std::string_view::npos ? v : v.substr(0, dash), ".");
  };
  const auto pa = core(a);
  const auto pb = core(b);
  for (size_t i = 0; i < 3; ++i) {
    int64_t na = 0;
    int64_t nb = 0;
    if (i < pa.size()) text::scanLeadingInt(pa[i], na);
    if (i < pb.size()) text::scanLeadingInt(pb[i], nb);
    if (na != nb) return na < nb;
  }
  return false;
}

bool isReleaseVersion(std::string_view v) {
  static const RE2 re("[0-9A-Za-z][0-9A-Za-z.+~_-]*");
  return RE2::FullMatch(v, re);
}

bool isManifestPackageName(std::string_view name) {
  static const RE2 re("[a-z0-9][a-z0-9+.-]+(:[a-z0-9-]+)?");
  return RE2::FullMatch(name, re);
}

bool isManifestPackageVersion(std::string_view version) {
  static const RE2 re("[0-9][A-Za-z0-9.+~:-]*");
  return RE2::FullMatch(version, re);
}

Error validateManifest(const ReleaseManifest& m) {
  auto bad = [](std::string_view field, std::string_view reason) {
    return errorf("bad manifest: {}: {}", field, reason);
  };
  if (!isReleaseVersion(m.current_version)) {
    return bad("current_version", fmt::format("invalid version {}", text::quote(m.current_version)));
  }
  if (!isHTTPS(m.tarball.url)) return bad("tarball.url", "must be an https URL");
  if (!isHTTPS(m.tarball.minisign_sig_url)) {
    return bad("tarball.minisign_sig_url", "must be an https URL");
  }
  for (size_t i = 0; i < m.schema_migrations.size(); ++i) {
    if (auto err = checkScriptPath(m.schema_migrations[i].script_path)) {
      return bad(fmt::format("schema_migrations[{}].script_path", i), err.message());
    }
  }
  for (size_t i = 0; i < m.apt_packages.size(); ++i) {
    const auto& p = m.apt_packages[i];
    if (!isManifestPackageName(p.name)) {
      return bad(fmt::format("apt_packages[{}].name", i),
                 fmt::format("invalid package name {}", text::quote(p.name)));
    }
    if (!isManifestPackageVersion(p.version)) {
      return bad(fmt::format("apt_packages[{}].version", i),
                 fmt::format("invalid package version {}", text::quote(p.version)));
    }
  }
  return {};
}

void setUpdateError(const std::string& text) {
  updateState.write([&](UpdateState& s) {
    s.last_checked = nowRFC3339();
    s.last_check_error = text;
    s.update_available = false;
  });
}

void setInstallStatus(bool inProgress, const std::string& text) {
  updateState.write([&](UpdateState& s) {
    s.install_in_progress = inProgress;
    s.install_status = text;
  });
}

Error pollManifest() {
  DownloadRequest req{.url = manifestURL(),
                      .maxBytes = kManifestMaxBytes,
                      .cutAtLimit = true,
                      .deadline = std::chrono::seconds(30),
                      .caFile = releaseCAFile(),
                      .httpsOnly = true};
  DownloadResult res;
  if (Error err = download(req, res)) {
    setUpdateError(err.message());
    return err;
  }
  if (res.status != 200) {
    Error err = errorf("manifest http {}", res.status);
    setUpdateError(err.message());
    return err;
  }
  ReleaseManifest m;
  if (Error err = json::unmarshal(res.body, m)) {
    setUpdateError("bad manifest json: " + err.message());
    return err;
  }
  if (m.schema_version != 1) {
    setUpdateError(fmt::format("unsupported manifest schema {}", m.schema_version));
    return Error("schema");
  }
  if (Error err = validateManifest(m)) {
    setUpdateError(err.message());
    return err;
  }
  const std::string installed = currentBoxVersion();
  updateState.write([&](UpdateState& s) {
    s.current_version = installed;
    s.latest_version = m.current_version;
    s.update_available = versionLess(installed, m.current_version);
    s.last_checked = nowRFC3339();
    s.last_check_error.clear();
    s.manifest = std::move(m);
  });
  return {};
}

void startUpdatePoller() {
  spawnTask("update poller", [] {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    runTicker(
        "update poller", std::chrono::hours(1), [] { (void)pollManifest(); }, [] { return false; });
  });
}

}  // namespace zyt::system

ZYT_JSON_INSTANTIATE(zyt::system::ManifestTarball);
ZYT_JSON_INSTANTIATE(zyt::system::ManifestPreflight);
ZYT_JSON_INSTANTIATE(zyt::system::ManifestMigration);
ZYT_JSON_INSTANTIATE(zyt::system::ManifestAPTPackage);
ZYT_JSON_INSTANTIATE(zyt::system::ReleaseManifest);
ZYT_JSON_INSTANTIATE(zyt::system::UpdateState);
