#include "vpn/vpn_install.h"

#include <fmt/core.h>

#include <mutex>
#include <vector>

#include "platform/files.h"
#include "platform/host_tools.h"
#include "platform/text.h"
#include "platform/root.h"
#include "platform/apt_recover.h"
#include "platform/tools.h"
#include "vpn/ovpn_apply.h"
#include "vpn/ovpn_pki_store.h"
#include "vpn/ovpn_render.h"

namespace zyt::vpn {
namespace {

constexpr size_t kSummaryTail = 700;

AptAttempt aptInstallPackage(const std::string& package, std::string& log) {
  std::vector<std::string> args = {"install", "-y", "--no-install-recommends", "-o",
                                   "Dpkg::Options::=--force-confold"};
  if (dpkgNeedsReinstall(package)) {
    log += "[install] dpkg reports " + package + " broken; using --reinstall\n";
    args.emplace_back("--reinstall");
  }
  args.push_back(package);
  RunResult first = tools::run("apt-get", std::move(args), tools::kCombined);
  logToolOutput(log, "[install]", first.out);
  if (!first.error) return {std::move(first.out), {}};

  log += "[install] first attempt failed; retrying with --reinstall\n";
  RunResult retry = tools::run("apt-get",
                               {"install", "-y", "--no-install-recommends", "--reinstall", "-o",
                                "Dpkg::Options::=--force-confold", package},
                               tools::kCombined);
  logToolOutput(log, "[install retry]", retry.out);
  return {std::move(retry.out), std::move(retry.error)};
}

struct Installer {
  std::string package;
  std::string program;
  Error (*writeLog)(const std::string& log);
  Steps (*prepare)();
  std::string logPath;
};

// A failed write of the log does not change the outcome; a failure's
// answer says where its log is, or why there is none.
Error writeOpenVPNLog(const std::string& log) { return ovpnWriteSecretFile(ovpnInstallLogPath(), log); }
Error writeWireGuardLog(const std::string& log) {
  return replaceFile(wgInstallLogPath(), log, {.mode = 0600});
}

Error installSteps(const Installer& in, std::string& log, Steps& warnings) {
  aptRecover(log);
  const RunResult update = tools::run("apt-get", {"update", "-o", "Acquire::ForceIPv4=true"},
                                      tools::kCombined);
  logToolOutput(log, "[update]", update.out);
  if (update.error) {
    return errorf("apt-get update failed: {}", aptErrorSummary(update.out));
  }
  const AptAttempt attempt = aptInstallPackage(in.package, log);
  if (attempt.error) return Error(aptErrorSummary(attempt.output));
  if (!commandExists(in.program)) {
    return errorf("apt reported success but the {} binary is still missing", in.program);
  }
  if (in.prepare) warnings = in.prepare();
  return {};
}

}  // namespace

VPNToolInstall installVPNTool(VPNTool tool, const InstallProgress& progress) {
  const Installer in = tool == VPNTool::kOpenVPN
                           ? Installer{.package = "openvpn",
                                       .program = "openvpn",
                                       .writeLog = writeOpenVPNLog,
                                       .prepare = ovpnPrepareRuntimeDirs,
                                       .logPath = ovpnInstallLogPath()}
                           : Installer{.package = "wireguard-tools",
                                       .program = "wg",
                                       .writeLog = writeWireGuardLog,
                                       .prepare = nullptr,
                                       .logPath = wgInstallLogPath()};
  if (commandExists(in.program)) return {.already = true, .warnings = in.prepare ? in.prepare() : Steps{}};
  std::lock_guard held(aptLock);
  progress(true, "installing " + in.package);
  std::string log;
  // Every way out, in this order: the log, the cleared status, the lock.
  struct Finish {
    const Installer& in;
    const std::string& log;
    const InstallProgress& progress;
    bool logged = false;
    ~Finish() {
      if (!logged) (void)in.writeLog(log);
      progress(false, "");
    }
  } finish{in, log, progress};
  VPNToolInstall result;
  result.error = installSteps(in, log, result.warnings);
  finish.logged = true;
  const Error written = in.writeLog(log);
  if (result.error) {
    result.error = errorf("{} ({})", result.error.message(),
                          written ? "no log: " + written.message() : "full log: " + in.logPath);
  }
  return result;
}

bool dpkgNeedsReinstall(const std::string& package) {
  // Standard output as printed: a healthy abbreviation ends in a blank, and
  // an unknown package prints nothing there.
  const std::string s = tools::run("dpkg-query", {"-W", "-f=${db:Status-Abbrev}", package}).out;
  if (s.size() < 2) return false;
  if (s.size() >= 3 && s[2] == 'R') return true;
  return s[1] == 'H' || s[1] == 'F' || s[1] == 'U';
}

std::string aptErrorSummary(std::string_view output) {
  std::vector<std::string> errors;
  for (const auto& raw : text::split(output, "\n")) {
    const std::string_view line = text::trimSpace(raw);
    if (line.starts_with("E:") || line.starts_with("W: Failed")) errors.emplace_back(line);
  }
  if (!errors.empty()) return text::join(errors, " | ");
  const std::string_view all = text::trimSpace(output);
  if (all.size() > kSummaryTail) return "..." + std::string(all.substr(all.size() - kSummaryTail));
  return std::string(all);
}

Steps ovpnPrepareRuntimeDirs() {
  Steps steps;
  (void)steps.check("systemd-tmpfiles --create", tools::run("systemd-tmpfiles", {"--create"}, tools::kCombined));
  (void)steps.check("run directory", ovpnPrepareRunDir());
  (void)steps.check("configuration directory", mkdirAll(ovpnConfDir(), 0755));
  (void)steps.check("state directory", ovpnMkdirSecure(ovpnStateDir()));
  (void)steps.check("client directory", ovpnMkdirSecure(ovpnCCDDir()));
  return steps;
}

std::string ovpnInstallLogPath() { return ovpnStateDir() + "/install.log"; }
std::string wgInstallLogPath() { return sysPath("/var/lib/zyt/wireguard-install.log"); }

}  // namespace zyt::vpn
