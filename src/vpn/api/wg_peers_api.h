#pragma once
// "/api/vpn/wireguard/peers": list, add (with generated keys and a client
// configuration shown once) and delete the WireGuard server's peers.
#include "core/api.h"

namespace zyt::vpn {

api::Result handleWireGuardPeers(const api::Request& req);

}  // namespace zyt::vpn
