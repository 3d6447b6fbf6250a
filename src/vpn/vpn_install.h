#pragma once
// Installing the VPN programs from the distribution's archive: the install
// with its one retry, the package-state test that picks "--reinstall", the
// one-line summary of a failed run, and the directories OpenVPN needs.
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/outcome.h"

namespace zyt::vpn {

// The deciding attempt of an install: its output and its error.
struct AptAttempt {
  std::string output;
  Error error;
};

enum class VPNTool { kOpenVPN, kWireGuard };

struct VPNToolInstall {
  bool already = false;  // the program was on PATH: nothing was installed
  Error error;           // the reply's text, naming the full log
  Steps warnings;        // the runtime directories not made: not fatal
};

// The install status the package lock's holder publishes: the flag and the
// step text.
using InstallProgress = std::function<void(bool inProgress, const std::string& text)>;

// Unless the tool's program is already on PATH (then only the runtime
// directories are prepared), installs its package under the package lock:
// recovery, mirror update, install with one retry, each step in the tool's
// install log, progress published through `progress`. On every way out, in
// this order: the log written, the progress cleared, the lock released.
VPNToolInstall installVPNTool(VPNTool tool, const InstallProgress& progress);

// Whether dpkg records the package half-installed, half-configured, only
// unpacked, or flagged for a reinstall.
bool dpkgNeedsReinstall(const std::string& package);

// The "E:" and "W: Failed" lines joined by " | "; without them the whole
// output trimmed, cut to its last 700 bytes.
std::string aptErrorSummary(std::string_view output);

// The run, configuration and state directories of the server; a failure
// is not fatal (the apply reports what is still missing) but is named.
Steps ovpnPrepareRuntimeDirs();

std::string ovpnInstallLogPath();  // "/var/lib/zyt/openvpn/install.log"
std::string wgInstallLogPath();    // "/var/lib/zyt/wireguard-install.log"

}  // namespace zyt::vpn
