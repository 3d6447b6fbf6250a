#pragma once
// "/api/vpn/openvpn" (read and save the server settings),
// "/api/vpn/openvpn/pki" (the authority: view, create or replace) and
// "/api/vpn/openvpn/ca.crt" (its certificate).
#include "core/api.h"
#include "vpn/openvpn_config.h"

namespace zyt::vpn {

// The settings as replies show them: "clients" a list, never null.
OVPNConfig ovpnSanitise(const OVPNConfig& cfg);

api::Result handleOpenVPNConfig(const api::Request& req);
api::Result handleOpenVPNPKI(const api::Request& req);
api::Result handleOpenVPNDownloadCA(const api::Request& req);

}  // namespace zyt::vpn
