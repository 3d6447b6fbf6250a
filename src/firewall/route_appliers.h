#pragma once
// What the confirmed apply asks of the routing objects before it loads the
// ruleset: the policy routes of the gateways and the static routes. Installed
// once at start by the code that owns the routes; an empty member does
// nothing and the apply goes on without those routes.
#include <functional>
#include <string>
#include <vector>

#include "model/object_records.h"
#include "platform/error.h"

namespace zyt::firewall {

struct RouteAppliers {
  // Installs each gateway's table and policy rule; the first failure.
  std::function<Error(const std::vector<objects::GatewayDef>&)> gateways;
  // Installs the enabled static routes; the first failure.
  std::function<Error(const std::vector<objects::StaticRoute>&)> staticRoutes;
  // Before the two above: takes what installing these may change, as the
  // kernel holds it now, and gives what, called after them, returns the ip
  // argument vectors that put back what they changed, and only that.
  using IpCommands = std::vector<std::vector<std::string>>;
  std::function<std::function<IpCommands()>(const std::vector<objects::GatewayDef>&,
                                            const std::vector<objects::StaticRoute>&)>
      undo;
};

// Installed before the routes are served; tests install fakes and clear them.
void setRouteAppliers(RouteAppliers a);
const RouteAppliers& routeAppliers();

}  // namespace zyt::firewall
