#include "main/routes.h"

#include "appliance/status/dashboard_api.h"
#include "appliance/status/flows_api.h"
#include "appliance/status/interfaces_api.h"
#include "core/login_api.h"
#include "firewall/aliases_api.h"
#include "firewall/anti_lockout_api.h"
#include "firewall/apply_api.h"
#include "firewall/binding_preview_api.h"
#include "firewall/diagnostics/live_diff_api.h"
#include "firewall/diagnostics/stats_api.h"
#include "firewall/nat_api.h"
#include "firewall/objects/dns_security_api.h"
#include "firewall/objects/gateways_api.h"
#include "firewall/objects/geo_api.h"
#include "firewall/objects/rule_groups_api.h"
#include "firewall/objects/schedules_api.h"
#include "firewall/objects/services_api.h"
#include "firewall/objects/static_routes_api.h"
#include "firewall/objects/zones_api.h"
#include "firewall/preview_api.h"
#include "firewall/rule_bulk_api.h"
#include "firewall/rules_api.h"
#include "system/apt_pinned_api.h"
#include "system/packages_api.h"
#include "system/release_updates_api.h"
#include "vpn/ovpn_service_api.h"
#include "vpn/wg_peers_api.h"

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
      {any, "/api/firewall/stats", diagnostics::handleFirewallStats},
      // Answers 405 "POST only" itself.
      {any, "/api/firewall/rules/binding", firewall::handleFirewallRuleBinding},
      {any, "/api/firewall/diff", diagnostics::handleFirewallDiff},
      {any, "/api/firewall/live-all", diagnostics::handleFirewallLiveAll},
      {"POST", "/api/firewall/anti-lockout", firewall::handleFirewallAntiLockout},

      {"POST", "/api/firewall/geo/refresh", objects::handleGeoRefresh},

      {any, "/api/firewall/nat", firewall::handleFirewallNAT},
      {any, "/api/firewall/nat/<id>", firewall::handleFirewallNATRule},
      {"POST", "/api/firewall/rules/copy/<id>", firewall::handleFirewallRuleCopy},
      {"POST", "/api/firewall/rules/bulk", firewall::handleFirewallRuleBulk},
      {"GET", "/api/firewall/dns-security", objects::handleFirewallDNSSecurityGET},
      {"PUT", "/api/firewall/dns-security", objects::handleFirewallDNSSecurityPUT},
      {any, "/api/firewall/interfaces", objects::handleFirewallInterfaces},

      {any, "/api/vpn/wireguard/peers", vpn::handleWireGuardPeers},
      {"POST", "/api/vpn/openvpn/service", vpn::handleOpenVPNService},
      {"GET", "/api/vpn/openvpn/server.conf", vpn::handleOpenVPNPreviewConf},
      {any, "/api/dashboard", appliance::handleDashboard},
      {any, "/api/dashboard/top-apps", appliance::handleTopApps},
      {any, "/api/dashboard/geo", appliance::handleGeo},
      {any, "/api/dashboard/gateways", appliance::handleGateways},
      // GET and PUT; 405 for the rest.
      {any, "/api/interfaces", appliance::handleInterfaces},
      {any, "/api/traffic/flows", appliance::handleTrafficFlows},
      {any, "/api/traffic/history", appliance::handleTrafficHistory},
  };
  auto add = [&routes](std::vector<core::Route> more) {
    for (auto& r : more) routes.push_back(std::move(r));
  };
  // GET, POST; PUT, DELETE and (404 before 405) any other method on <id>.
  add(core::collectionRoutes("/api/firewall/zones", objects::zoneCollection()));
  add(core::collectionRoutes("/api/firewall/services", objects::serviceCollection()));
  add(core::collectionRoutes("/api/firewall/service-groups", objects::serviceGroupCollection()));
  add(core::collectionRoutes("/api/firewall/schedules", objects::scheduleCollection()));
  add(core::collectionRoutes("/api/firewall/rule-groups", objects::ruleGroupCollection()));
  add(objects::gatewayRoutes());
  add(objects::gatewayGroupRoutes());
  add(objects::staticRouteRoutes());
  // The list, and the subtree of items and "<id>/refresh".
  add(firewall::aliasRoutes());
  add(lifecycle::releaseUpdateRoutes());
  add(lifecycle::aptPinnedRoutes());
  add(lifecycle::packageRoutes());
  return routes;
}

}  // namespace zyt
