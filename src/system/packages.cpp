#include "system/packages.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "platform/files.h"
#include "platform/package_lock.h"
#include "platform/text.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/shell.h"
#include "platform/tools.h"
#include "system/apt_pinned.h"
#include "platform/apt_recover.h"
#include "system/release_manifest.h"
#include "platform/json_codec.h"

namespace zyt::system {

SharedGuarded<PackagesState> pkgState;

namespace {

constexpr std::array<std::string_view, 6> kZytPkgNames = {"zyt-os",    "zyt-suricata", "zyt-clamav",
                                                          "zyt-proxy", "zyt-ndpi",     "zyt-meta"};

// Two start requests that arrive together must not both pass the guard: a
// work lock of rank 2 (platform/guarded.h).
std::mutex upgradeStartMu;


std::string statusPath() { return sysPath("/var/lib/zyt/update-status.json"); }
std::string scriptPath() { return sysPath("/var/lib/zyt/run-upgrade.sh"); }
std::string logPath() { return sysPath("/var/lib/zyt/upgrade.log"); }


}  // namespace

bool isZytPackage(std::string_view name) {
  return std::find(kZytPkgNames.begin(), kZytPkgNames.end(), name) != kZytPkgNames.end();
}

bool isSafePkgName(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return alnum(c) || c == '+' || c == '-' || c == '.' || c == ':';
  });
}

std::string sanitizeUnit(std::string_view target) {
  std::string out;
  for (const char c : target) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? c : '-');
  }
  if (out.empty()) out = "all";
  if (out.size() > 40) out.resize(40);
  return out;
}

namespace {

void showErrors(PackagesState& state) {
  state.refresh_error = state.check_error;
  if (!state.listing_error.empty()) {
    state.refresh_error += (state.refresh_error.empty() ? "" : "; ") + state.listing_error;
  }
}

// "what: error: output", the output cut short.
std::string failedRun(std::string_view what, const RunResult& r) {
  std::string s = std::string(what) + ": " + r.error.message();
  if (const std::string_view out = text::trimSpace(r.out); !out.empty()) s += ": " + truncate(out, 200);
  return s;
}

}  // namespace

void refreshPackages() {
  // The listing's apt run takes the package lock. While another run holds
  // it, a detached upgrade above all, the last inventory stands and the
  // status file tells the progress: the poll must not wait the run out.
  std::unique_lock packages(aptLock, std::try_to_lock);
  if (!packages.owns_lock()) return;
  // Held across the listing, so that two refreshes never interleave.
  pkgState.write([](PackagesState& state) {
    std::map<std::string, std::string> installed;
    const RunResult q =
        tools::run("dpkg-query", {"-W", "-f=${Package}\t${Version}\t${Status}\n"}, tools::kCombined);
    const RunResult l = tools::run("apt", {"list", "--upgradable"}, tools::kCombined);
    // A listing that failed tells nothing: the last good one stays, with why.
    if (q.error || l.error) {
      state.listing_error =
          "package listing failed: " + failedRun(q.error ? "dpkg-query -W" : "apt list --upgradable", q.error ? q : l);
      showErrors(state);
      return;
    }
    state.listing_error.clear();
    showErrors(state);
    for (const auto& line : text::split(q.out, "\n")) {
      const auto f = text::split(line, "\t");
      if (f.size() < 3) continue;
      // "half-installed" and "not-installed" end in other words.
      const auto words = text::fields(f[2]);
      if (words.empty() || words.back() != "installed") continue;
      installed[f[0]] = f[1];
    }
    state.total_installed = static_cast<int64_t>(installed.size());

    std::map<std::string, std::string> candidates;
    for (const auto& line : text::split(l.out, "\n")) {
      if (line.find("upgradable from") == std::string::npos) continue;
      const auto f = text::fields(line);
      if (f.size() < 2) continue;
      candidates[text::split(f[0], "/")[0]] = f[1];
    }

    auto zyt = json::Slice<PkgInfo>::emptyList();
    for (const auto name : kZytPkgNames) {
      const auto it = installed.find(std::string(name));
      if (it == installed.end()) continue;
      PkgInfo p{.name = it->first, .installed_version = it->second, .is_zyt = true, .section = "zyt"};
      if (const auto c = candidates.find(p.name); c != candidates.end()) {
        p.candidate_version = c->second;
        p.upgradable = true;
      }
      zyt.push_back(std::move(p));
    }
    std::sort(zyt.begin(), zyt.end(),
              [](const PkgInfo& a, const PkgInfo& b) { return a.name < b.name; });

    auto up = json::Slice<PkgInfo>::emptyList();
    for (const auto& [name, candidate] : candidates) {
      const auto it = installed.find(name);
      up.push_back({.name = name,
                    .installed_version = it == installed.end() ? "" : it->second,
                    .candidate_version = candidate,
                    .upgradable = true,
                    .is_zyt = isZytPackage(name)});
    }
    std::stable_sort(up.begin(), up.end(), [](const PkgInfo& a, const PkgInfo& b) {
      if (a.is_zyt != b.is_zyt) return a.is_zyt;
      return a.name < b.name;
    });
    state.zyt_packages = std::move(zyt);
    state.upgradable_count = static_cast<int64_t>(up.size());
    state.upgradable = std::move(up);
    state.last_refresh = nowRFC3339();
  });
}

PackagesState pkgStateCopy() { return pkgState.copy(); }

Error clearStaleAptLocks() {
  // Only the repair: deleting apt's lock files could take them from a
  // holder pgrep does not see.
  if (packageManagerBusy()) return {};
  const RunResult r = tools::run("dpkg", {"--configure", "-a"}, tools::kCombined);
  if (r.error) return Error(failedRun("dpkg --configure -a", r));
  return {};
}

void checkPackages() {
  // The repair is not fatal to the check, but the check names it.
  const Error repair = clearStaleAptLocks();
  const RunResult r =
      tools::run("apt-get", {"update", "-o", "Acquire::ForceIPv4=true"}, tools::kCombined);
  pkgState.write([&](PackagesState& s) {
    s.mirror_reachable = !r.error;
    s.check_error = r.error ? "apt update failed: " + truncate(r.out, 200) : "";
    if (repair) s.check_error += (s.check_error.empty() ? "" : "; ") + repair.message();
    showErrors(s);
  });
  refreshPackages();
}

UpgradeStatus readUpgradeStatus() {
  std::string text;
  UpgradeStatus s;
  if (readFile(statusPath(), text)) return {};
  if (json::unmarshal(text, s)) return {};
  return s;
}

bool upgradeRunning() {
  if (!readUpgradeStatus().in_progress) return false;
  const RunResult units = tools::run("systemctl",
      {"list-units", "--all", "--plain", "--no-legend", "--type=service", "zyt-upgrade-*"});
  for (const auto& line : text::split(units.out, "\n")) {
    const auto f = text::fields(line);
    // UNIT LOAD ACTIVE SUB ...
    if (f.size() >= 3 && f[0].starts_with("zyt-upgrade-") &&
        (f[2] == "active" || f[2] == "activating" || f[2] == "reloading")) {
      return true;
    }
  }
  // The setsid form runs outside any unit.
  return !tools::run("pgrep", {"-f", "--", scriptPath()}).error;
}

Error startDetachedUpgrade(const std::vector<std::string>& names, Steps& warnings) {
  (void)mkdirAll(sysPath("/var/lib/zyt"), 0755);
  std::string target;
  if (names.empty()) {
    target = "FULL";
  } else {
    std::vector<std::string> safe;
    for (const auto& n : names) {
      if (isSafePkgName(n)) safe.push_back(n);
    }
    target = text::join(safe, " ");
  }
  std::string previousStatus;
  const bool hadStatus = !readFile(statusPath(), previousStatus);
  if (Error err = writeFile(scriptPath(), upgradeScript(), 0755)) return err;
  (void)chmodFile(scriptPath(), 0755);
  (void)writeFile(statusPath(), R"({"in_progress":true,"stage":"starting","success":false})", 0644);
  const std::string unit = "zyt-upgrade-" + sanitizeUnit(target);
  const RunResult r =
      tools::run("systemd-run", {"--unit=" + unit, "--collect", "--setenv=DEBIAN_FRONTEND=noninteractive",
                         "/bin/bash", scriptPath(), target},
                        {.combinedOutput = true});
  if (!r.error) return {};
  (void)warnings.check("systemd-run --unit=" + unit, r);
  const RunResult f = tools::run(
      "setsid",
      {"bash", "-c",
       "nohup " + shellQuote(scriptPath()) + " " + shellQuote(target) + " >" + shellQuote(logPath()) +
           " 2>&1 &"},
      {.extraEnv = {"DEBIAN_FRONTEND=noninteractive"}});
  if (f.error) {
    // Nothing ran: leave neither the script nor a status that claims a run.
    (void)removeFile(scriptPath());
    if (hadStatus) {
      (void)writeFile(statusPath(), previousStatus, 0644);
    } else {
      (void)removeFile(statusPath());
    }
    return errorf("systemd-run failed ({}: {}) and setsid fallback failed ({})", r.error.message(),
                  r.out, f.error.message());
  }
  return {};
}

UpgradeStart requestUpgrade(const std::vector<std::string>& names, Error& err, Steps& warnings) {
  std::lock_guard lock(upgradeStartMu);
  if (upgradeRunning()) return UpgradeStart::Running;
  err = startDetachedUpgrade(names, warnings);
  return err ? UpgradeStart::Failed : UpgradeStart::Started;
}

RebootState rebootRequired() {
  RebootState s;
  s.required = fileExists(sysPath("/var/lib/zyt/reboot-required")) ||
               fileExists(sysPath("/run/reboot-required"));
  std::set<std::string> seen;
  for (const char* p : {"/var/lib/zyt/reboot-required.pkgs", "/run/reboot-required.pkgs"}) {
    std::string text;
    if (readFile(sysPath(p), text)) continue;
    for (const auto& line : text::split(text, "\n")) {
      const std::string name(text::trimSpace(line));
      if (!name.empty() && seen.insert(name).second) s.packages.push_back(name);
    }
  }
  return s;
}

}  // namespace zyt::system

ZYT_JSON_INSTANTIATE(zyt::system::PkgInfo);
ZYT_JSON_INSTANTIATE(zyt::system::PackagesState);
ZYT_JSON_INSTANTIATE(zyt::system::UpgradeStatus);
