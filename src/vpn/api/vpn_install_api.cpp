#include "vpn/api/vpn_install_api.h"

#include <fmt/core.h>

#include <mutex>

#include "platform/files.h"
#include "platform/host_tools.h"
#include "platform/apt_recover.h"
#include "system/package_lock.h"
#include "vpn/ovpn_pki_store.h"
#include "vpn/vpn_install.h"

namespace zyt::vpn {
namespace {

struct Installer {
  std::string package;
  std::string program;
  AptAttempt (*install)(std::string& log);
  void (*writeLog)(const std::string& log);
  void (*prepare)();
  std::string logPath;
};

struct AlreadyReply {
  bool ok = true;
  bool already = true;

  static constexpr std::string_view jsonName = "vpnInstallAlready";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("ok", &AlreadyReply::ok), json::field("already", &AlreadyReply::already)};
  }
};

struct InstalledReply {
  bool ok = true;
  bool installed = true;

  static constexpr std::string_view jsonName = "vpnInstallDone";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("ok", &InstalledReply::ok),
                      json::field("installed", &InstalledReply::installed)};
  }
};

// A failed write of the log must not change the answer.
void writeOpenVPNLog(const std::string& log) { (void)ovpnWriteSecretFile(ovpnInstallLogPath(), log); }
void writeWireGuardLog(const std::string& log) {
  (void)replaceFile(wgInstallLogPath(), log, {.mode = 0600});
}

api::Result installSteps(const Installer& in, std::string& log) {
  aptRecover(log);
  const RunResult update = runPackageTool({"apt-get", "update", "-o", "Acquire::ForceIPv4=true"});
  logToolOutput(log, "[update]", update.out);
  if (update.error) {
    return api::internal(fmt::format("apt-get update failed: {} (full log: {})", aptErrorSummary(update.out),
                                     in.logPath));
  }
  const AptAttempt attempt = in.install(log);
  if (attempt.error) {
    return api::internal(fmt::format("{} (full log: {})", aptErrorSummary(attempt.output), in.logPath));
  }
  if (!commandExists(in.program)) {
    return api::internal(fmt::format("apt reported success but the {} binary is still missing (full log: {})",
                                     in.program, in.logPath));
  }
  if (in.prepare) in.prepare();
  return api::Reply::json(200, InstalledReply{});
}

api::Result runInstaller(const Installer& in) {
  if (commandExists(in.program)) {
    if (in.prepare) in.prepare();
    return api::Reply::json(200, AlreadyReply{});
  }
  std::lock_guard held(system::aptLock);
  system::setAptInstall(true, "installing " + in.package);
  std::string log;
  // Every way out, in this order: the log, the cleared status, the lock.
  struct Finish {
    const Installer& in;
    const std::string& log;
    ~Finish() {
      in.writeLog(log);
      system::setAptInstall(false, "");
    }
  } finish{in, log};
  return installSteps(in, log);
}

}  // namespace

api::Result handleOpenVPNInstall(const api::Request&) {
  return runInstaller({.package = "openvpn",
                       .program = "openvpn",
                       .install = aptInstallOpenVPN,
                       .writeLog = writeOpenVPNLog,
                       .prepare = ovpnPrepareRuntimeDirs,
                       .logPath = ovpnInstallLogPath()});
}

api::Result handleWireGuardInstall(const api::Request&) {
  return runInstaller({.package = "wireguard-tools",
                       .program = "wg",
                       .install = aptInstallWireGuard,
                       .writeLog = writeWireGuardLog,
                       .prepare = nullptr,
                       .logPath = wgInstallLogPath()});
}

}  // namespace zyt::vpn
