#pragma once
// "/api/vpn/wireguard" (read and save the server settings),
// "/api/vpn/wireguard/keypair" (a new server key pair) and
// "/api/vpn/wireguard/status" (live peers and the firewall block).
#include <string>

#include "core/api.h"
#include "platform/error.h"
#include "vpn/vpn_config.h"
#include "platform/netaddr.h"

namespace zyt::vpn {

// The settings as replies show them: no private key, preshared keys masked.
WGConfig wgSanitise(const WGConfig& cfg);

// The save checks in order; a value is checked only when the save changes it,
// apart from the route and resolver entries, which are checked always.
// Without `consultHost` the host's own networks are left out: a restored
// record is judged on its own, as the host it lands on may hold the tunnel.
Error wgValidateConfig(const WGConfig& next, const VPNConfig& stored, bool consultHost = true);
std::string wgSaveWarnings(const WGConfig& previous, const WGConfig& next, const VPNConfig& section);
bool wgPeerInside(const WGPeer& peer, const net::IPNet& subnet);

api::Result handleWireGuardConfig(const api::Request& req);
api::Result handleWireGuardKeypair(const api::Request& req);
api::Result handleWireGuardStatus(const api::Request& req);

}  // namespace zyt::vpn
