#pragma once
// Installing the VPN programs from the distribution's archive: the install
// with its one retry, the package-state test that picks "--reinstall", the
// one-line summary of a failed run, and the directories OpenVPN needs.
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zyt::vpn {

// The deciding attempt of an install: its output and its error.
struct AptAttempt {
  std::string output;
  Error error;
};

// Both append every step to `log`; they differ only in the package.
AptAttempt aptInstallOpenVPN(std::string& log);
AptAttempt aptInstallWireGuard(std::string& log);

// Whether dpkg records the package half-installed, half-configured, only
// unpacked, or flagged for a reinstall.
bool dpkgNeedsReinstall(const std::string& package);

// The "E:" and "W: Failed" lines joined by " | "; without them the whole
// output trimmed, cut to its last 700 bytes.
std::string aptErrorSummary(std::string_view output);

// The run, configuration and state directories of the server; failures are
// ignored (the apply reports what is still missing).
void ovpnPrepareRuntimeDirs();

std::string ovpnInstallLogPath();  // "/var/lib/zyt/openvpn/install.log"
std::string wgInstallLogPath();    // "/var/lib/zyt/wireguard-install.log"

}  // namespace zyt::vpn
