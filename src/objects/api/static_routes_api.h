#pragma once
// The static-route routes: "/api/firewall/static-routes" (list, create) and
// "/api/firewall/static-routes/<id>" (replace, delete). Every change reaches
// the kernel at once, after the save.
#include "core/api.h"

namespace zyt::objects {

api::Result handleFirewallStaticRoutesGET(const api::Request& req);
api::Result handleFirewallStaticRoutesPOST(const api::Request& req);
// The item path: an empty id answers 400 "missing route id" for every method.
api::Result handleFirewallStaticRoutePUT(const api::Request& req);
api::Result handleFirewallStaticRouteDELETE(const api::Request& req);
// Any other method: 404 for an unknown id, else 405.
api::Result handleFirewallStaticRouteOther(const api::Request& req);

}  // namespace zyt::objects
