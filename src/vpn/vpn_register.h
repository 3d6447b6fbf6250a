#pragma once
// The VPN lines of the interface-role file: the interfaces of the enabled VPN
// servers, which the role reader gives the role "vpn".
#include "platform/error.h"
#include "vpn/wireguard.h"

namespace zyt::vpn {

// Rewrites the lines beginning "VPN_IF" or "VPN_NET" from both servers'
// settings (WireGuard first); a file that cannot be read is an error and
// nothing is written.
Error vpnRegisterInterfaces(const VPNConfig& cfg);

}  // namespace zyt::vpn
