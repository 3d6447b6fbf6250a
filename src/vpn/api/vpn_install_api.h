#pragma once
// "/api/vpn/openvpn/install" and "/api/vpn/wireguard/install": the missing
// VPN program installed from the package archive under the package lock.
#include "core/api.h"

namespace zyt::vpn {

api::Result handleOpenVPNInstall(const api::Request& req);
api::Result handleWireGuardInstall(const api::Request& req);

}  // namespace zyt::vpn
