#pragma once
// "/api/vpn/openvpn" (read and save the server settings),
// "/api/vpn/openvpn/pki" (the authority: view, create or replace) and
// "/api/vpn/openvpn/ca.crt" (its certificate).
#include "core/api.h"
#include "vpn/ovpn_checks.h"

namespace zyt::vpn {

// The settings as replies show them: "clients" a list, never null.
OVPNConfig ovpnSanitise(const OVPNConfig& cfg);

api::Result handleOpenVPNConfigGet(const api::Request& req);
api::Result handleOpenVPNConfigPut(const api::Request& req);
api::Result handleOpenVPNPKIGet(const api::Request& req);
api::Result handleOpenVPNPKIPost(const api::Request& req);
api::Result handleOpenVPNDownloadCA(const api::Request& req);

}  // namespace zyt::vpn
