#pragma once
// The zones API: "/api/firewall/zones" (list, create) and
// "/api/firewall/zones/<id>" (replace, delete; any other method answers 404
// for an unknown id before 405).
#include "core/api.h"

namespace zyt::objects {

api::Result handleFirewallZonesGET(const api::Request& req);
api::Result handleFirewallZonesPOST(const api::Request& req);
api::Result handleFirewallZonePUT(const api::Request& req);
api::Result handleFirewallZoneDELETE(const api::Request& req);
api::Result handleFirewallZoneOther(const api::Request& req);

}  // namespace zyt::objects
