#pragma once
// The static-route routes: "/api/firewall/static-routes" (list, create) and
// "/api/firewall/static-routes/<id>" (replace, delete). Every change reaches
// the kernel at once, after the save.
#include <vector>

#include "core/router.h"

namespace zyt::objects {

std::vector<core::Route> staticRouteRoutes();

}  // namespace zyt::objects
