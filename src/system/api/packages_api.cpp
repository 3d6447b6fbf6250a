#include "system/api/packages_api.h"

#include <unistd.h>

#include <climits>

#include "platform/files.h"
#include "platform/root.h"
#include "system/package_lock.h"
#include "system/packages.h"
#include "platform/json.h"

namespace zyt::system {

namespace {

struct UpgradeRequest {
  std::vector<std::string> packages;

  static constexpr std::string_view jsonName = "upgradeRequest";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("packages", &UpgradeRequest::packages)};
  }
};

struct UpgradingReply {
  bool upgrading = true;
  std::string poll_url = "/api/system/packages";
  std::string note =
      "Upgrade started in background. The admin UI may briefly reconnect while zyt-api "
      "restarts; the page will refresh automatically when done.";
  json::Slice<StepFailure> warnings;  // the first way to start it, when it failed

  static constexpr std::string_view jsonName = "upgradingReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("upgrading", &UpgradingReply::upgrading),
                      json::field("poll_url", &UpgradingReply::poll_url),
                      json::field("note", &UpgradingReply::note),
                      json::field("warnings", &UpgradingReply::warnings, json::kOmitEmpty)};
  }
};

struct LogReply {
  std::string log;
  bool in_progress = false;
  std::string stage;
  std::string detail;
  bool success = false;
  bool finished = false;
  bool reboot_required = false;

  static constexpr std::string_view jsonName = "logReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("log", &LogReply::log),
                      json::field("in_progress", &LogReply::in_progress),
                      json::field("stage", &LogReply::stage),
                      json::field("detail", &LogReply::detail),
                      json::field("success", &LogReply::success),
                      json::field("finished", &LogReply::finished),
                      json::field("reboot_required", &LogReply::reboot_required)};
  }
};

struct VersionReply {
  std::string version;
  std::string product = "ZYT OS";
  bool update_available = false;
  int64_t upgradable_count = 0;
  std::string latest_candidate;
  bool mirror_reachable = false;
  std::string last_checked;
  bool reboot_required = false;
  json::Slice<std::string> reboot_packages;
  std::string hostname;

  static constexpr std::string_view jsonName = "versionReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("version", &VersionReply::version),
                      json::field("product", &VersionReply::product),
                      json::field("update_available", &VersionReply::update_available),
                      json::field("upgradable_count", &VersionReply::upgradable_count),
                      json::field("latest_candidate", &VersionReply::latest_candidate),
                      json::field("mirror_reachable", &VersionReply::mirror_reachable),
                      json::field("last_checked", &VersionReply::last_checked),
                      json::field("reboot_required", &VersionReply::reboot_required),
                      json::field("reboot_packages", &VersionReply::reboot_packages),
                      json::field("hostname", &VersionReply::hostname)};
  }
};

}  // namespace

api::Result handlePackages(const api::Request&) {
  refreshPackages();
  PackagesState s = pkgStateCopy();
  const UpgradeStatus st = readUpgradeStatus();
  s.install_in_progress = st.in_progress;
  s.install_status = st.detail.empty() || st.stage.empty() ? st.stage : st.stage + ": " + st.detail;
  return api::Reply::json(200, s);
}

api::Result handlePackagesCheck(const api::Request&) {
  checkPackages();
  PackagesState s = pkgStateCopy();
  s.install_in_progress = false;
  s.install_status.clear();
  return api::Reply::json(200, s);
}

api::Result handlePackagesUpgrade(const api::Request& req) {
  UpgradeRequest body;
  if (!req.tryDecode(body)) body = {};
  Error err;
  Steps warnings;
  switch (requestUpgrade(body.packages, err, warnings)) {
    case UpgradeStart::Running:
      return api::conflict("an upgrade is already in progress");
    case UpgradeStart::Failed:
      return api::internal("could not start upgrade: " + err.message());
    case UpgradeStart::Started:
      break;
  }
  UpgradingReply reply;
  reply.warnings = warnings.warnings();
  return api::Reply::json(202, reply);
}

api::Result handlePackagesLog(const api::Request&) {
  LogReply r;
  (void)readFile(sysPath("/var/lib/zyt/upgrade.log"), r.log);
  const UpgradeStatus st = readUpgradeStatus();
  r.in_progress = st.in_progress;
  r.stage = st.stage;
  r.detail = st.detail;
  r.success = st.success;
  r.finished = !st.finished_at.empty();
  r.reboot_required = rebootRequired().required;
  return api::Reply::json(200, r);
}

api::Result handleSystemVersion(const api::Request&) {
  VersionReply r;
  r.version = currentBoxVersion();
  pkgState.read([&](const PackagesState& s) {
    r.upgradable_count = s.upgradable_count;
    r.update_available = s.upgradable_count > 0;
    for (const auto& p : s.zyt_packages) {
      if (p.name == "zyt-os" && p.upgradable) r.latest_candidate = p.candidate_version;
    }
    r.mirror_reachable = s.mirror_reachable;
    r.last_checked = s.last_refresh;
  });
  const RebootState rb = rebootRequired();
  r.reboot_required = rb.required;
  r.reboot_packages = rb.packages;
  char host[HOST_NAME_MAX + 1] = {0};
  if (gethostname(host, sizeof host - 1) == 0) r.hostname = host;
  return api::Reply::json(200, r);
}

}  // namespace zyt::system
