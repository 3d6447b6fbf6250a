#include "main/routes.h"

#include "core/login.h"
#include "firewall/apply_api.h"
#include "firewall/objects/geo_api.h"
#include "firewall/objects/zones_api.h"
#include "firewall/preview_api.h"
#include "firewall/rules_api.h"

namespace zyt {

void registerRoutes(core::Router& r) {
  r.add("/api/login", core::handleLogin);
  r.add("/api/logout", core::handleLogout);
  r.add("/api/me", core::handleMe);
  r.add("/api/firewall/rules", firewall::handleFirewallRules);
  r.add("/api/firewall/preview", firewall::handleFirewallPreview);
  r.add("/api/firewall/live", firewall::handleFirewallLive);
  r.add("/api/firewall/apply", firewall::handleFirewallApply);
  r.add("/api/firewall/confirm", firewall::handleFirewallConfirm);
  r.add("/api/firewall/pending", firewall::handleFirewallPending);
  r.add("/api/firewall/zones", objects::handleFirewallZones);
  r.add("/api/firewall/zones/", objects::handleFirewallZone);
  r.add("/api/firewall/geo/refresh", objects::handleGeoRefresh);
}

}  // namespace zyt
