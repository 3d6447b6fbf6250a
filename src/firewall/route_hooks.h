#pragma once
// What the confirmed apply asks of the routing objects before it loads the
// ruleset: the policy routes of the gateways and the static routes.
// Process-wide hooks, bound once at start by the code that owns the routes;
// until then they do nothing and the apply goes on without routes.
#include <functional>
#include <vector>

#include "model/object_records.h"
#include "platform/error.h"

namespace zyt::firewall {

// Installs each gateway's table and policy rule; the first failure.
extern std::function<Error(const std::vector<objects::GatewayDef>&)> applyGatewayRoutesHook;

// Installs the enabled static routes; the first failure.
extern std::function<Error(const std::vector<objects::StaticRoute>&)> applyStaticRoutesHook;

// Binds both hooks to the installers of the gateways and static routes;
// called once at start, before the routes are served.
void bindRouteHooks();

}  // namespace zyt::firewall
