#include "firewall/route_hooks.h"

#include "objects/gateways.h"
#include "objects/static_routes.h"

namespace zyt::firewall {

std::function<Error(const std::vector<objects::GatewayDef>&)> applyGatewayRoutesHook;
std::function<Error(const std::vector<objects::StaticRoute>&)> applyStaticRoutesHook;

void bindRouteHooks() {
  applyGatewayRoutesHook = objects::applyGatewayRoutes;
  applyStaticRoutesHook = objects::applyStaticRoutes;
}

}  // namespace zyt::firewall
