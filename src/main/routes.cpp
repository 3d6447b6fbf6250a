#include "main/routes.h"

#include "core/login_api.h"
#include "firewall/aliases_api.h"
#include "firewall/apply_api.h"
#include "firewall/objects/geo_api.h"
#include "firewall/objects/zones_api.h"
#include "firewall/preview_api.h"
#include "firewall/rules_api.h"

namespace zyt {

std::vector<core::Route> apiRoutes() {
  using core::Access;
  const std::string any(core::kAnyMethod);
  // Sign-in bodies are read before any check: keep what a stranger can send small.
  constexpr size_t kLoginBodyLimit = size_t{64} << 10;
  std::vector<core::Route> routes = {
      {"POST", "/api/login", core::handleLogin, Access::Public, kLoginBodyLimit},
      {any, "/api/logout", core::handleLogout, Access::Public},
      {any, "/api/me", core::handleMe},

      {"GET", "/api/firewall/rules", firewall::handleFirewallRulesGET},
      {"PUT", "/api/firewall/rules", firewall::handleFirewallRulesPUT},
      {any, "/api/firewall/preview", firewall::handleFirewallPreview},
      {any, "/api/firewall/live", firewall::handleFirewallLive},
      {"POST", "/api/firewall/apply", firewall::handleFirewallApply},
      {"POST", "/api/firewall/confirm", firewall::handleFirewallConfirm},
      {any, "/api/firewall/pending", firewall::handleFirewallPending},

      {"POST", "/api/firewall/geo/refresh", objects::handleGeoRefresh},
  };
  auto add = [&routes](std::vector<core::Route> more) {
    for (auto& r : more) routes.push_back(std::move(r));
  };
  // GET, POST; PUT, DELETE and (404 before 405) any other method on <id>.
  add(core::collectionRoutes("/api/firewall/zones", objects::zoneCollection()));
  // The list, and the subtree of items and "<id>/refresh".
  add(firewall::aliasRoutes());
  return routes;
}

}  // namespace zyt
