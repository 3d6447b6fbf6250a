#include "vpn/vpn_bindings.h"

#include "vpn/vpn_config.h"
#include "vpn/wg_peers.h"

namespace zyt::vpn {

void bindVPNServices() {
  wgRunner = wgExecRunner;
  wgHaveTools = wgToolsOnPath;
  ovpnReadVPNConfig = readVPNConfig;
  vpnConfigForRegister = readVPNConfig;
  ovpnLocalNetworks = liveLocalNetworks;
  wgLANNetworks = liveRoleLANNetworks;
}

}  // namespace zyt::vpn
