#pragma once
// The gateway routes: "/api/firewall/gateways" (the configured gateways and
// the system's own, create), "/api/firewall/gateways/<id>" (replace, delete),
// "/api/firewall/gateway-groups" and ".../<id>" (groups, stored and served
// only), and "/api/firewall/interfaces" (the editor's interface listing).
#include <string>
#include <vector>

#include "core/router.h"

namespace zyt::objects {

std::vector<core::Route> gatewayRoutes();
std::vector<core::Route> gatewayGroupRoutes();
api::Result handleFirewallInterfaces(const api::Request& req);

// Routes whose pattern ends in "/<id>" answer 400 `message` for an empty id,
// whatever the method, before anything else; the others pass unchanged.
std::vector<core::Route> refuseEmptyId(std::vector<core::Route> routes, const std::string& message);

}  // namespace zyt::objects
