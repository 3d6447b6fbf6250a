#pragma once
// "/api/vpn/wireguard/peers": list, add (with generated keys and a client
// configuration shown once) and delete the WireGuard server's peers.
#include "core/api.h"

namespace zyt::vpn {

api::Result handleWireGuardPeersGet(const api::Request& req);
api::Result handleWireGuardPeersPost(const api::Request& req);
api::Result handleWireGuardPeersDelete(const api::Request& req);

}  // namespace zyt::vpn
