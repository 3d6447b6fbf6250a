#pragma once
// "/api/vpn/wireguard" (read and save the server settings),
// "/api/vpn/wireguard/keypair" (a new server key pair) and
// "/api/vpn/wireguard/status" (live peers and the firewall block).
#include <string>

#include "core/api.h"
#include "platform/error.h"
#include "vpn/wireguard.h"
#include "platform/netaddr.h"

namespace zyt::vpn {

api::Result handleWireGuardConfigGet(const api::Request& req);
api::Result handleWireGuardConfigPut(const api::Request& req);
api::Result handleWireGuardKeypair(const api::Request& req);
api::Result handleWireGuardStatus(const api::Request& req);

}  // namespace zyt::vpn
