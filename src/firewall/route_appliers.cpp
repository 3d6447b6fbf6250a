#include "firewall/route_appliers.h"

#include "objects/gateways.h"
#include "objects/route_rollback.h"
#include "objects/static_routes.h"

namespace zyt::firewall {

RouteAppliers liveRouteAppliers() {
  return {objects::applyGatewayRoutes, objects::applyStaticRoutes, objects::routesUndo};
}

}  // namespace zyt::firewall
