#pragma once
// "/api/vpn/openvpn/service" (start, stop, restart) and
// "/api/vpn/openvpn/server.conf" (the server file the settings render to).
#include "core/api.h"

namespace zyt::vpn {

api::Result handleOpenVPNService(const api::Request& req);
api::Result handleOpenVPNPreviewConf(const api::Request& req);

}  // namespace zyt::vpn
