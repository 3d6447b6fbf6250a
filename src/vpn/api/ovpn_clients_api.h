#pragma once
// "/api/vpn/openvpn/clients" (list, create, delete), ".../clients/revoke",
// ".../clients/kill" and ".../clients/profile".
#include <string>

#include "core/api.h"
#include "platform/outcome.h"
#include "vpn/ovpn_clients.h"

namespace zyt::vpn {

// The account log lines name.
std::string ovpnRequestUser(const api::Request& req);

// The delete's reply object; `clientsLeft` below 0 leaves that key out, as
// an empty `warnings` (the steps after the save that failed) does.
std::string ovpnDeleteReply(const OVPNDeleteResult& r, int64_t clientsLeft,
                            const json::Slice<StepFailure>& warnings = {});

api::Result handleOpenVPNClientsGet(const api::Request& req);
api::Result handleOpenVPNClientsPost(const api::Request& req);
api::Result handleOpenVPNClientsDelete(const api::Request& req);
api::Result handleOpenVPNClientRevoke(const api::Request& req);
api::Result handleOpenVPNClientKill(const api::Request& req);
api::Result handleOpenVPNClientProfile(const api::Request& req);

}  // namespace zyt::vpn
