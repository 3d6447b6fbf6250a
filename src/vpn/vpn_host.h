#pragma once
// What the VPN engine asks of the host (commands, the interface table, the
// clock, the stored section), in one struct made at start and replaced by
// tests; and the lock every VPN change of either server takes.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/vpn_config.h"
#include "platform/error.h"
#include "platform/waking_mutex.h"
#include "platform/netaddr.h"

namespace zyt::vpn {

struct WGCommand {
  std::string name;  // looked up on PATH
  std::vector<std::string> args;
  std::optional<std::string> stdin_data;  // absent: no input
};

struct [[nodiscard]] WGResult {
  std::string stdout_text;
  std::string combined;  // standard output and error in the order written
  Error error;           // start, wait, deadline or a non-zero exit
  // Says in the code why this outcome does not matter.
  void ignored(std::string_view why) const { (void)why; }
};

// The listing of the NAT table's postrouting chain (both output streams).
struct NATListing {
  std::string text;
  Error error;
};

struct Host {
  // Runs a command of the WireGuard and resolver code.
  std::function<WGResult(const WGCommand&)> wgRunner;
  // "wg" can be run.
  std::function<bool()> wgHaveTools;
  // The stored section for the OpenVPN apply and for the interface
  // registration of the WireGuard apply.
  std::function<VPNConfig()> ovpnReadVPNConfig;
  std::function<VPNConfig()> vpnConfigForRegister;
  // The LAN networks a full-tunnel client reaches (CIDR texts).
  std::function<std::vector<std::string>()> wgLANNetworks;
  // The IPv4 networks on the host's interfaces.
  std::function<std::vector<net::IPNet>()> ovpnLocalNetworks;
  // "Now" for every validity bound, listing and revocation time, in Unix
  // nanoseconds.
  std::function<int64_t()> ovpnNow;
  std::function<NATListing()> vpnNATListing;
};

// The real host: the commands, the kernel's tables, the clock and the file.
Host liveHost();
// The host the engine uses; liveHost() until setHost.
const Host& host();
void setHost(Host h);

// Runs the command through the tool table, with a deadline; a name that is
// not in the table is refused.
WGResult wgExecRunner(const WGCommand& cmd);
// "wg" is on PATH.
bool wgToolsOnPath();

// Serialises every VPN configuration change of both servers; taken before
// the render lock of a quiet re-apply and before ovpnPKILock (rank 2 in
// platform/guarded.h). Not reentrant. The VPN pages' routes hold it
// (core::underLock), so that a request waiting for it holds no worker.
WakingMutex& wgLock();

}  // namespace zyt::vpn
