#include "vpn/vpn_install.h"

#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/process.h"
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
  std::vector<std::string> argv = {"apt-get", "install", "-y", "--no-install-recommends", "-o",
                                   "Dpkg::Options::=--force-confold"};
  if (dpkgNeedsReinstall(package)) {
    log += "[install] dpkg reports " + package + " broken; using --reinstall\n";
    argv.emplace_back("--reinstall");
  }
  argv.push_back(package);
  RunResult first = runPackageTool(std::move(argv));
  logToolOutput(log, "[install]", first.out);
  if (!first.error) return {std::move(first.out), {}};

  log += "[install] first attempt failed; retrying with --reinstall\n";
  RunResult retry = runPackageTool({"apt-get", "install", "-y", "--no-install-recommends",
                                               "--reinstall", "-o", "Dpkg::Options::=--force-confold",
                                               package});
  logToolOutput(log, "[install retry]", retry.out);
  return {std::move(retry.out), std::move(retry.error)};
}

}  // namespace

AptAttempt aptInstallOpenVPN(std::string& log) { return aptInstallPackage("openvpn", log); }
AptAttempt aptInstallWireGuard(std::string& log) { return aptInstallPackage("wireguard-tools", log); }

bool dpkgNeedsReinstall(const std::string& package) {
  // Standard output as printed: a healthy abbreviation ends in a blank, and
  // an unknown package prints nothing there.
  const std::string s = tools::dpkgQuery({"-W", "-f=${db:Status-Abbrev}", package}).out;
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

void ovpnPrepareRuntimeDirs() {
  (void)tools::systemdTmpfiles({"--create"});
  (void)ovpnPrepareRunDir();
  (void)mkdirAll(ovpnConfDir(), 0755);
  (void)ovpnMkdirSecure(ovpnStateDir());
  (void)ovpnMkdirSecure(ovpnCCDDir());
}

std::string ovpnInstallLogPath() { return ovpnStateDir() + "/install.log"; }
std::string wgInstallLogPath() { return sysPath("/var/lib/zyt/wireguard-install.log"); }

}  // namespace zyt::vpn
