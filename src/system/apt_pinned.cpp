#include "system/apt_pinned.h"

#include <fmt/core.h>

#include <chrono>
#include <mutex>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/process.h"
#include "platform/tools.h"
#include "platform/root.h"
#include "platform/apt_recover.h"
#include "system/package_lock.h"
#include "system/release_manifest.h"
#include "platform/json_codec.h"

namespace zyt::system {

SharedGuarded<APTStatus> aptState;

namespace {

constexpr std::string_view kMirrorUnreachable = "mirror unreachable: ";

std::string aptHistoryPath() { return sysPath("/var/lib/zyt/apt-history.json"); }

}  // namespace

std::string truncate(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "...";
}

void setAptInstall(bool inProgress, const std::string& text) {
  aptState.write([&](APTStatus& s) {
    s.install_in_progress = inProgress;
    s.install_status = text;
  });
}

std::string installedDpkgVersion(const std::string& name) {
  // A removed but not purged package still has a version; only "ii" counts.
  const RunResult r =
      tools::run("dpkg-query", {"-W", "-f=${db:Status-Abbrev}\t${Version}", "--", name},
                 tools::kCombined);
  if (r.error) return "";
  const auto parts = text::splitN(r.out, "\t", 2);
  if (parts.size() != 2 || text::trimSpace(parts[0]) != "ii") return "";
  return std::string(text::trimSpace(parts[1]));
}

bool aptHasVersion(const std::string& name, const std::string& version) {
  const RunResult r = tools::run("apt-cache", {"madison", "--", name}, tools::kCombined);
  for (const auto& line : text::split(r.out, "\n")) {
    const auto f = text::split(line, "|");
    if (f.size() >= 2 && text::trimSpace(f[1]) == version) return true;
  }
  return false;
}

std::string aptSimulate(const std::string& name, const std::string& version) {
  const RunResult r = tools::run("apt-get", {"install", "-y", "--simulate", "--no-install-recommends",
                               "--", name + "=" + version}, tools::kCombined);
  return r.error ? r.out : "";
}

void refreshAPTStatus() {
  // The package runs take the package lock before the install-status lock.
  // While an installation holds it the view is what the holder publishes:
  // a refresh then would wait the whole installation out.
  std::unique_lock packages(aptLock, std::try_to_lock);
  if (!packages.owns_lock()) return;
  // Held across the checks, so that two refreshes never interleave.
  aptState.write([](APTStatus& state) {
    const RunResult upd = tools::run("apt-get", {"update", "-o", "Acquire::ForceIPv4=true"},
                                     tools::kCombined);
    state.mirror_reachable = !upd.error;
    if (upd.error) {
      state.install_status = std::string(kMirrorUnreachable) + truncate(upd.out, 100);
    } else if (state.install_status.starts_with(kMirrorUnreachable)) {
      state.install_status.clear();
    }
    state.mirror_last_sync = nowRFC3339();
    const auto manifest = cachedManifest();
    // The cached manifest passed its checks when fetched; names and versions
    // reach argument vectors, so they are checked again here.
    if (!manifest || validateManifest(*manifest)) {
      state.upgradeable.setNil();
      return;
    }
    auto listed = json::Slice<APTUpgradeable>::emptyList();
    for (const auto& p : manifest->apt_packages) {
      APTUpgradeable u{.name = p.name,
                       .installed_version = installedDpkgVersion(p.name),
                       .target_version = p.version,
                       .reason = p.reason,
                       .severity = p.severity};
      if (u.installed_version == p.version) continue;
      if (!aptHasVersion(p.name, p.version)) {
        u.upgrade_blocker = "target version not in mirror";
      } else if (const std::string out = aptSimulate(p.name, p.version); !out.empty()) {
        u.upgrade_blocker = "dpkg simulate: " + truncate(out, 80);
      } else {
        u.upgrade_ready = true;
      }
      listed.push_back(std::move(u));
    }
    state.upgradeable = std::move(listed);
  });
}

APTStatus aptStateCopy() { return aptState.copy(); }

Error applyAPTUpgrades() {
  std::lock_guard held(aptLock);
  setAptInstall(true, "preparing");
  struct Clear {
    ~Clear() { setAptInstall(false, ""); }
  } clear;

  refreshAPTStatus();
  const json::Slice<APTUpgradeable> todo = aptStateCopy().upgradeable;
  if (todo.empty()) return Error("nothing to upgrade");
  for (const auto& u : todo) {
    if (!u.upgrade_ready) {
      recordAPTHistory({}, "failed",
                       fmt::format("preflight: {} \u2014 {}", u.name, u.upgrade_blocker));
      return errorf("preflight: {} not upgrade-ready ({})", u.name, u.upgrade_blocker);
    }
  }
  auto outcomes = json::Slice<APTPackageOutcome>::emptyList();
  for (const auto& u : todo) {
    setAptInstall(true, "installing " + u.name);
    const RunResult r = tools::run("apt-get", {"install", "-y", "--no-install-recommends", "--",
                                 u.name + "=" + u.target_version}, tools::kCombined);
    APTPackageOutcome o{.name = u.name, .from = u.installed_version, .to = u.target_version};
    if (r.error) {
      o.outcome = "failed";
      o.detail = truncate(r.out, 200);
      const std::string detail = o.detail;
      outcomes.push_back(std::move(o));
      recordAPTHistory(outcomes, "partial", fmt::format("stopped at {}: {}", u.name, detail));
      return errorf("apt-get install {} failed: {}", u.name, detail);
    }
    o.outcome = "success";
    outcomes.push_back(std::move(o));
  }
  setAptInstall(true, "finalizing");
  const RunResult fin = tools::run("dpkg", {"--configure", "-a"}, tools::kCombined);
  if (fin.error) {
    recordAPTHistory(outcomes, "partial", "dpkg finalize: " + truncate(fin.out, 200));
    return Error("dpkg configure: " + fin.error.message());
  }
  const size_t n = outcomes.size();
  recordAPTHistory(std::move(outcomes), "success", fmt::format("{} packages upgraded", n));
  return {};
}

APTHistory readAPTHistory() {
  APTHistory h;
  std::string text;
  if (readFile(aptHistoryPath(), text)) return {};
  if (json::unmarshal(text, h)) return {};
  return h;
}

void recordAPTHistory(json::Slice<APTPackageOutcome> outcomes, const std::string& overall,
                      const std::string& detail) {
  // Writers are the one holder of the package lock, so no lock of its own.
  APTHistory h = readAPTHistory();
  APTHistoryEntry e{.timestamp = nowRFC3339(),
                    .packages = std::move(outcomes),
                    .overall = overall,
                    .detail = detail};
  json::Slice<APTHistoryEntry> entries = json::Slice<APTHistoryEntry>::emptyList();
  entries.push_back(std::move(e));
  for (auto& old : h.entries) {
    if (entries.size() >= 50) break;
    entries.push_back(std::move(old));
  }
  h.entries = std::move(entries);
  (void)writeFile(aptHistoryPath(), json::marshalIndent(h) + "\n", 0644);
}

}  // namespace zyt::system

ZYT_JSON_INSTANTIATE(zyt::system::APTUpgradeable);
ZYT_JSON_INSTANTIATE(zyt::system::APTStatus);
ZYT_JSON_INSTANTIATE(zyt::system::APTPackageOutcome);
ZYT_JSON_INSTANTIATE(zyt::system::APTHistoryEntry);
ZYT_JSON_INSTANTIATE(zyt::system::APTHistory);
