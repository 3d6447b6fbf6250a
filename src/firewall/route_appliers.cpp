#include "firewall/route_appliers.h"

#include <utility>

namespace zyt::firewall {

namespace {

RouteAppliers& installed() {
  static auto& a = *new RouteAppliers;
  return a;
}

}  // namespace

void setRouteAppliers(RouteAppliers a) { installed() = std::move(a); }

const RouteAppliers& routeAppliers() { return installed(); }

}  // namespace zyt::firewall
