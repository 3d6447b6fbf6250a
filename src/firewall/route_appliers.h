#pragma once
// What the confirmed apply asks of the routing objects before it loads the
// ruleset: the policy routes of the gateways and the static routes. Every
// apply is given them (ConfirmedApply's constructor), so a program or test
// that does not say which it means does not compile.
#include <functional>
#include <string>
#include <vector>

#include "model/object_records.h"
#include "platform/error.h"

namespace zyt::firewall {

struct RouteAppliers {
  using Gateways = std::function<Error(const std::vector<objects::GatewayDef>&)>;
  using StaticRoutes = std::function<Error(const std::vector<objects::StaticRoute>&)>;
  using IpCommands = std::vector<std::vector<std::string>>;
  using Undo = std::function<std::function<IpCommands()>(const std::vector<objects::GatewayDef>&,
                                                         const std::vector<objects::StaticRoute>&)>;

  // All three named: an empty one, given as such, skips its step.
  RouteAppliers(Gateways g, StaticRoutes s, Undo u)
      : gateways(std::move(g)), staticRoutes(std::move(s)), undo(std::move(u)) {}

  // Installs each gateway's table and policy rule; the first failure.
  Gateways gateways;
  // Installs the enabled static routes; the first failure.
  StaticRoutes staticRoutes;
  // Before the two above: takes what installing these may change, as the
  // kernel holds it now, and gives what, called after them, returns the ip
  // argument vectors that put back what they changed, and only that.
  Undo undo;
};

// The routing objects' own: what the service applies.
RouteAppliers liveRouteAppliers();

}  // namespace zyt::firewall
