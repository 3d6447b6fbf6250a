#include "main/routes.h"

#include "core/login_api.h"
#include "firewall/apply.h"
#include "firewall/objects/geo_api.h"
#include "firewall/objects/zones_api.h"
#include "firewall/rules_api.h"

namespace zyt {

std::vector<core::Route> apiRoutes() {
  using core::Access;
  using core::legacyRoute;
  const std::string any(core::kAnyMethod);
  // Sign-in bodies are read before any check: keep what a stranger can send small.
  constexpr size_t kLoginBodyLimit = size_t{64} << 10;
  std::vector<core::Route> routes = {
      {"POST", "/api/login", core::handleLogin, Access::Public, kLoginBodyLimit},
      {any, "/api/logout", core::handleLogout, Access::Public},
      {any, "/api/me", core::handleMe},

      {"GET", "/api/firewall/rules", firewall::handleFirewallRulesGET},
      {"PUT", "/api/firewall/rules", firewall::handleFirewallRulesPUT},
      // TEMPORARY: still on the old handler signature, each checking its own
      // methods (and, redundantly, its session).
      legacyRoute(any, "/api/firewall/preview", firewall::handleFirewallPreview),
      legacyRoute(any, "/api/firewall/live", firewall::handleFirewallLive),
      legacyRoute(any, "/api/firewall/apply", firewall::handleFirewallApply),
      legacyRoute(any, "/api/firewall/confirm", firewall::handleFirewallConfirm),
      legacyRoute(any, "/api/firewall/pending", firewall::handleFirewallPending),

      {"POST", "/api/firewall/geo/refresh", objects::handleGeoRefresh},
  };
  auto add = [&routes](std::vector<core::Route> more) {
    for (auto& r : more) routes.push_back(std::move(r));
  };
  // GET, POST; PUT, DELETE and (404 before 405) any other method on <id>.
  add(core::collectionRoutes("/api/firewall/zones", objects::zoneCollection()));
  return routes;
}

}  // namespace zyt
