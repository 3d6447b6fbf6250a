#pragma once
// "/api/vpn/openvpn/status": the server's unit, its connected clients, the
// authority's and revocation list's expiry and the firewall block.
#include <cstdint>

#include "core/api.h"

namespace zyt::vpn {

// Whole days from `nowNanos` to the RFC 3339 time, cut towards zero; 0 when
// the text does not parse.
int64_t ovpnDaysUntil(std::string_view rfc3339, int64_t nowNanos);

api::Result handleOpenVPNStatus(const api::Request& req);

}  // namespace zyt::vpn
