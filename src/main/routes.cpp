#include "main/routes.h"

#include "appliance/api/backup_api.h"
#include "appliance/api/dashboard_api.h"
#include "appliance/api/dhcp_api.h"
#include "appliance/api/flows_api.h"
#include "appliance/api/interfaces_api.h"
#include "appliance/api/services_api.h"
#include "core/login_api.h"
#include "objects/api/aliases_api.h"
#include "diagnostics/api/anti_lockout_api.h"
#include "firewall/api/apply_api.h"
#include "firewall/api/binding_preview_api.h"
#include "diagnostics/api/live_diff_api.h"
#include "diagnostics/api/stats_api.h"
#include "objects/api/nat_api.h"
#include "objects/api/dns_security_api.h"
#include "objects/api/gateways_api.h"
#include "objects/api/geo_api.h"
#include "objects/api/rule_groups_api.h"
#include "objects/api/schedules_api.h"
#include "objects/api/services_api.h"
#include "objects/api/static_routes_api.h"
#include "objects/api/zones_api.h"
#include "firewall/api/preview_api.h"
#include "objects/api/rule_bulk_api.h"
#include "firewall/api/rules_api.h"
#include "inspection/api/dns_filter_api.h"
#include "inspection/api/dos_api.h"
#include "inspection/api/file_filter_api.h"
#include "inspection/api/inspection_api.h"
#include "inspection/api/ips_engine_api.h"
#include "inspection/api/ips_signatures_api.h"
#include "inspection/api/ops_dashboard_api.h"
#include "inspection/api/recent_blocks_api.h"
#include "inspection/api/sni_ja3_api.h"
#include "inspection/api/ssl_ca_api.h"
#include "inspection/api/ssl_inspect_api.h"
#include "inspection/api/suricata_events_api.h"
#include "inspection/api/threat_intel_api.h"
#include "inspection/api/url_categories_api.h"
#include "system/api/apt_pinned_api.h"
#include "system/api/packages_api.h"
#include "system/api/release_updates_api.h"
#include "system/api/setup_api.h"
#include "vpn/api/ovpn_clients_api.h"
#include "vpn/api/ovpn_service_api.h"
#include "vpn/api/ovpn_settings_api.h"
#include "vpn/api/ovpn_status_api.h"
#include "vpn/api/vpn_install_api.h"
#include "vpn/api/wg_peers_api.h"
#include "vpn/api/wg_settings_api.h"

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

      {"GET", "/api/vpn/wireguard/peers", vpn::handleWireGuardPeersGet},
      {"POST", "/api/vpn/wireguard/peers", vpn::handleWireGuardPeersPost},
      {"DELETE", "/api/vpn/wireguard/peers", vpn::handleWireGuardPeersDelete},
      {"GET", "/api/vpn/wireguard", vpn::handleWireGuardConfigGet},
      {"PUT", "/api/vpn/wireguard", vpn::handleWireGuardConfigPut},
      {"POST", "/api/vpn/wireguard/keypair", vpn::handleWireGuardKeypair},
      // A status route: it answers every method.
      {any, "/api/vpn/wireguard/status", vpn::handleWireGuardStatus},
      {"POST", "/api/vpn/openvpn/service", vpn::handleOpenVPNService},
      {"GET", "/api/vpn/openvpn/server.conf", vpn::handleOpenVPNPreviewConf},
      {"POST", "/api/vpn/openvpn/install", vpn::handleOpenVPNInstall},
      {"POST", "/api/vpn/wireguard/install", vpn::handleWireGuardInstall},
      // A status route: it answers every method.
      {any, "/api/vpn/openvpn/status", vpn::handleOpenVPNStatus},
      {"GET", "/api/vpn/openvpn", vpn::handleOpenVPNConfigGet},
      {"PUT", "/api/vpn/openvpn", vpn::handleOpenVPNConfigPut},
      {"GET", "/api/vpn/openvpn/pki", vpn::handleOpenVPNPKIGet},
      {"POST", "/api/vpn/openvpn/pki", vpn::handleOpenVPNPKIPost},
      {"GET", "/api/vpn/openvpn/ca.crt", vpn::handleOpenVPNDownloadCA},
      {"GET", "/api/vpn/openvpn/clients", vpn::handleOpenVPNClientsGet},
      {"POST", "/api/vpn/openvpn/clients", vpn::handleOpenVPNClientsPost},
      {"DELETE", "/api/vpn/openvpn/clients", vpn::handleOpenVPNClientsDelete},
      {"POST", "/api/vpn/openvpn/clients/revoke", vpn::handleOpenVPNClientRevoke},
      {"POST", "/api/vpn/openvpn/clients/kill", vpn::handleOpenVPNClientKill},
      {"GET", "/api/vpn/openvpn/clients/profile", vpn::handleOpenVPNClientProfile},
      {any, "/api/dashboard", appliance::handleDashboard},
      {any, "/api/dashboard/top-apps", appliance::handleTopApps},
      {any, "/api/dashboard/geo", appliance::handleGeo},
      {any, "/api/dashboard/gateways", appliance::handleGateways},
      // GET and PUT; 405 for the rest.
      {any, "/api/interfaces", appliance::handleInterfaces},
      {any, "/api/traffic/flows", appliance::handleTrafficFlows},
      {any, "/api/traffic/history", appliance::handleTrafficHistory},
      {"GET", "/api/firewall/ips/engine", inspection::handleIPSEngineGET},
      {"PUT", "/api/firewall/ips/engine", inspection::handleIPSEnginePUT},
      {"GET", "/api/firewall/ips/custom-rules", inspection::handleIPSCustomRulesGET},
      {"POST", "/api/firewall/ips/custom-rules", inspection::handleIPSCustomRulesPOST},
      {"DELETE", "/api/firewall/ips/custom-rules", inspection::handleIPSCustomRulesDELETE},
      {"POST", "/api/firewall/ips/install", inspection::handleIPSInstall},
      {"GET", "/api/firewall/ips/update", inspection::handleIPSUpdateGET},
      {"POST", "/api/firewall/ips/update", inspection::handleIPSUpdatePOST},
      {any, "/api/firewall/ips/status", inspection::handleIPSStatus},
      {any, "/api/firewall/ips/events", inspection::handleIPSEvents},
      {any, "/api/firewall/ips/rule-stats", inspection::handleIPSRuleStats},
      {"POST", "/api/firewall/file-filter/apply", inspection::handleFileFilterApply},
      {"POST", "/api/firewall/malware-hashes/refresh", inspection::handleMalwareHashRefresh},
      {"GET", "/api/firewall/threat-intel", inspection::handleThreatIntelGET},
      {"PUT", "/api/firewall/threat-intel", inspection::handleThreatIntelPUT},
      {"POST", "/api/firewall/threat-intel/refresh", inspection::handleThreatIntelRefresh},
      {"GET", "/api/firewall/dos", inspection::handleDosGET},
      {"PUT", "/api/firewall/dos", inspection::handleDosPUT},
      {"GET", "/api/firewall/sni-ja3", inspection::handleSniJa3GET},
      {"PUT", "/api/firewall/sni-ja3", inspection::handleSniJa3PUT},
      {"POST", "/api/firewall/sni-ja3/regenerate", inspection::handleSniJa3Regenerate},
      {"GET", "/api/firewall/inspection", inspection::handleInspectionGET},
      {"PUT", "/api/firewall/inspection", inspection::handleInspectionPUT},
      {any, "/api/firewall/subsystems", inspection::handleSubsystemStatus},
      {any, "/api/firewall/ssl/ca-cert", inspection::handleSSLDownloadCA},
      {"POST", "/api/firewall/identity/test-bind", inspection::handleIdentityTestBind},
      {"GET", "/api/filter/lists", inspection::handleFilterLists},
      {"PUT", "/api/filter/lists", inspection::handleFilterLists},
      {"POST", "/api/filter/apply", inspection::handleFilterApply},
      {any, "/api/filter/status", inspection::handleFilterStatus},
      {"GET", "/api/filter/categories", inspection::handleFilterCategories},
      {"PUT", "/api/filter/categories", inspection::handleFilterCategories},
      {"POST", "/api/filter/categories/refresh", inspection::handleFilterCategoriesRefresh},
      {any, "/api/filter/recent-blocks", inspection::handleRecentBlocks},
      {any, "/api/filter/favicon", inspection::handleFavicon},
      {any, "/api/firewall/ssl-inspect", inspection::handleSSLInspectConfig},
      {any, "/api/firewall/ops-dashboard", inspection::handleOpsDashboard},
      {"POST", "/api/firewall/ssl-inspect/generate-ca", inspection::handleSSLInspectGenerateCA},
      {"POST", "/api/firewall/ssl/generate-ca", inspection::handleSSLInspectGenerateCA},
      {any, "/api/firewall/ssl-inspect/ca.pem", inspection::handleSSLInspectDownloadCert},
      {any, "/api/firewall/ssl-inspect/ca.der", inspection::handleSSLInspectDownloadCert},
      {any, "/api/firewall/ssl-inspect/install-guide", inspection::handleSSLInspectInstallGuide},
      {"GET", "/api/firewall/url-categories", inspection::handleURLCategories},
      {"PUT", "/api/firewall/url-categories", inspection::handleURLCategories},
      {"POST", "/api/firewall/url-categories/refresh", inspection::handleURLCategoryRefresh},
      {any, "/api/services", appliance::handleServices},
      // Every path below: "<name>/<action>" is checked by the handler.
      {any, "/api/services/", appliance::handleServiceAction},
      {any, "/api/dhcp/state", appliance::handleDHCPState},
      {any, "/api/dhcp/reservations", appliance::handleDHCPReservations},
      {any, "/api/dhcp/pool", appliance::handleDHCPPool},
      {any, "/api/system/backup", appliance::handleSystemBackup},
      // 405 for other methods from the handlers themselves.
      {any, "/api/system/restore", appliance::handleSystemRestore, Access::Session,
       appliance::kRestoreUploadLimit},
      {any, "/api/system/power", appliance::handleSystemPower},
      {any, "/api/system/time", appliance::handleSystemTime},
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
  add(system::releaseUpdateRoutes());
  add(system::aptPinnedRoutes());
  add(system::packageRoutes());
  add(system::setupRoutes());
  return routes;
}

}  // namespace zyt
