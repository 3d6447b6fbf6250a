#pragma once
// The WireGuard server settings' checks, the reply's view of them and the
// warnings a save answers with.
#include <string>

#include "platform/error.h"
#include "platform/netaddr.h"
#include "vpn/wireguard.h"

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

// Appends `part` to a warning text, a blank between; an empty part adds nothing.
void joinNonEmpty(std::string& into, const std::string& part);

}  // namespace zyt::vpn
