#include "vpn/vpn_host.h"

#include <chrono>

#include "platform/process.h"
#include "platform/tools.h"
#include "vpn/ovpn_checks.h"
#include "vpn/vpn_nat.h"
#include "vpn/wg_peers.h"

namespace zyt::vpn {

namespace {

int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Host& current() {
  static Host h = liveHost();
  return h;
}

}  // namespace

Host liveHost() {
  return Host{
      .wgRunner = wgExecRunner,
      .wgHaveTools = wgToolsOnPath,
      .ovpnReadVPNConfig = readVPNConfig,
      .vpnConfigForRegister = readVPNConfig,
      .wgLANNetworks = liveRoleLANNetworks,
      .ovpnLocalNetworks = liveLocalNetworks,
      .ovpnNow = systemNow,
      .vpnNATListing = nftNATListing,
  };
}

const Host& host() { return current(); }

void setHost(Host h) { current() = std::move(h); }

WGResult wgExecRunner(const WGCommand& cmd) {
  WGResult out;
  const std::optional<tools::ProgramName> program = tools::ProgramName::find(cmd.name);
  if (!program) {
    out.error = errorf("{} is not a program of the tool table", cmd.name);
    return out;
  }
  RunResult r = tools::run(*program, cmd.args,
                           {.stdinData = cmd.stdin_data, .timeout = std::chrono::seconds(60)});
  out.stdout_text = r.out;
  out.combined = r.both;
  out.error = r.error;
  return out;
}

bool wgToolsOnPath() { return !lookPath("wg").empty(); }

WakingMutex& wgLock() {
  static WakingMutex mu;
  return mu;
}

}  // namespace zyt::vpn
