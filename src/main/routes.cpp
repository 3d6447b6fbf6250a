#include "main/routes.h"

#include "appliance/api/backup_api.h"
#include "appliance/api/dashboard_api.h"
#include "appliance/api/dhcp_api.h"
#include "appliance/api/flows_api.h"
#include "appliance/api/interfaces_api.h"
#include "appliance/api/services_api.h"
#include "appliance/dhcp.h"
#include "core/login_api.h"
#include "core/redact.h"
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
#include "inspection/dns_filter.h"
#include "model/config_store.h"
#include "platform/config_file.h"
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
#include "vpn/vpn_host.h"

namespace zyt {

namespace {

// A settings record of the firewall section, tagged as its page shows it.
template <class Rec>
StoredState settingsState(Rec firewall::FirewallConfigV2::*member) {
  return core::redactedState(firewall::readFirewallConfigForUpdate, member);
}

// A VPN page, served holding the lock of every VPN change.
core::ApiHandler vpnLocked(core::ApiHandler handler) {
  return core::underLock(vpn::wgLock(), std::move(handler));
}

}  // namespace

std::vector<core::Route> apiRoutes() {
  using core::Access;
  const std::string any(core::kAnyMethod);
  // Sign-in bodies are read before any check: keep what a stranger can send small.
  constexpr size_t kLoginBodyLimit = size_t{64} << 10;
  std::vector<core::Route> routes = {
      // Sign-in, sign-out and the session view answer at once: slow pages in
      // any number leave a worker for them.
      {.method = "POST", .pattern = "/api/login", .handler = core::handleLogin,
       .access = Access::Public, .bodyLimit = kLoginBodyLimit, .quick = true},
      // Sign-out by POST alone, which the cross-origin refusal covers: a
      // link or an image on another site must not sign the administrator out.
      {.method = "POST", .pattern = "/api/logout", .handler = core::handleLogout,
       .access = Access::Public, .quick = true},
      // The session view answers every method.
      {.method = any, .pattern = "/api/me", .handler = core::handleMe, .quick = true},

      // Its page is kept per version of the file, tag and all.
      {.method = "GET", .pattern = "/api/firewall/rules", .handler = firewall::handleFirewallRulesGET,
       .wholeList = firewall::rulesState(), .tagsItself = true},
      // The whole lists a PUT replaces: their GETs carry an "ETag" that an
      // "If-Match" on the PUT must still match.
      {"PUT", "/api/firewall/rules", firewall::handleFirewallRulesPUT, Access::Session,
       core::kDefaultBodyLimit, firewall::rulesState()},
      // Read and status routes answer every method.
      {any, "/api/firewall/preview", firewall::handleFirewallPreview},
      {any, "/api/firewall/live", firewall::handleFirewallLive},
      {"POST", "/api/firewall/apply", firewall::firewallApplyRoute(firewall::liveRouteAppliers())},
      {"POST", "/api/firewall/confirm", firewall::handleFirewallConfirm},
      {any, "/api/firewall/pending", firewall::handleFirewallPending},  // every method
      // Every method. Readers at once share one run of nft and one reply.
      {.method = any, .pattern = "/api/firewall/stats",
       .handler = core::sharedRun(diagnostics::handleFirewallStats), .sharesOneReply = true},
      // Answers 405 "POST only" itself.
      {"POST", "/api/firewall/rules/binding", firewall::handleFirewallRuleBindingPOST},
      // Its own refusal text, 405 "POST only", for every other method.
      {any, "/api/firewall/rules/binding", firewall::handleFirewallRuleBindingOther},
      // Both answer every method alike.
      {any, "/api/firewall/diff", diagnostics::handleFirewallDiff},
      {any, "/api/firewall/live-all", diagnostics::handleFirewallLiveAll},
      {"POST", "/api/firewall/anti-lockout", diagnostics::handleFirewallAntiLockout},

      {"POST", "/api/firewall/geo/refresh", objects::handleGeoRefresh},

      {"GET", "/api/firewall/nat", objects::handleFirewallNATGET},
      {"POST", "/api/firewall/nat", objects::handleFirewallNATPOST},
      {"PUT", "/api/firewall/nat/<id>", objects::handleFirewallNATRulePUT},
      {"DELETE", "/api/firewall/nat/<id>", objects::handleFirewallNATRuleDELETE},
      // An item path looks the id up (404) before it refuses the method (405).
      {any, "/api/firewall/nat/<id>", objects::handleFirewallNATRuleOther},
      {"POST", "/api/firewall/rules/copy/<id>", objects::handleFirewallRuleCopy},
      {"POST", "/api/firewall/rules/bulk", objects::handleFirewallRuleBulk},
      {"GET", "/api/firewall/dns-security", objects::handleFirewallDNSSecurityGET},
      {"PUT", "/api/firewall/dns-security", objects::handleFirewallDNSSecurityPUT, Access::Session,
       core::kDefaultBodyLimit, settingsState(&firewall::FirewallConfigV2::dns_security)},
      {any, "/api/firewall/interfaces", objects::handleFirewallInterfaces},  // every method

      {"GET", "/api/vpn/wireguard/peers", vpnLocked(vpn::handleWireGuardPeersGet)},
      {"POST", "/api/vpn/wireguard/peers", vpnLocked(vpn::handleWireGuardPeersPost)},
      {"DELETE", "/api/vpn/wireguard/peers", vpnLocked(vpn::handleWireGuardPeersDelete)},
      {"GET", "/api/vpn/wireguard", vpnLocked(vpn::handleWireGuardConfigGet)},
      {"PUT", "/api/vpn/wireguard", vpnLocked(vpn::handleWireGuardConfigPut)},
      {"POST", "/api/vpn/wireguard/keypair", vpnLocked(vpn::handleWireGuardKeypair)},
      // A status route: it answers every method.
      {any, "/api/vpn/wireguard/status", core::sharedRun(vpn::handleWireGuardStatus)},
      {"POST", "/api/vpn/openvpn/service", vpnLocked(vpn::handleOpenVPNService)},
      {"GET", "/api/vpn/openvpn/server.conf", vpn::handleOpenVPNPreviewConf},
      {"POST", "/api/vpn/openvpn/install", core::sharedRun(vpn::handleOpenVPNInstall)},
      {"POST", "/api/vpn/wireguard/install", core::sharedRun(vpn::handleWireGuardInstall)},
      // A status route: it answers every method.
      {any, "/api/vpn/openvpn/status", core::sharedRun(vpn::handleOpenVPNStatus)},
      {"GET", "/api/vpn/openvpn", vpnLocked(vpn::handleOpenVPNConfigGet)},
      {"PUT", "/api/vpn/openvpn", vpnLocked(vpn::handleOpenVPNConfigPut)},
      {"GET", "/api/vpn/openvpn/pki", vpnLocked(vpn::handleOpenVPNPKIGet)},
      {"POST", "/api/vpn/openvpn/pki", vpnLocked(vpn::handleOpenVPNPKIPost)},
      {"GET", "/api/vpn/openvpn/ca.crt", vpn::handleOpenVPNDownloadCA},
      {"GET", "/api/vpn/openvpn/clients", vpnLocked(vpn::handleOpenVPNClientsGet)},
      {"POST", "/api/vpn/openvpn/clients", vpnLocked(vpn::handleOpenVPNClientsPost)},
      {"DELETE", "/api/vpn/openvpn/clients", vpnLocked(vpn::handleOpenVPNClientsDelete)},
      {"POST", "/api/vpn/openvpn/clients/revoke", vpnLocked(vpn::handleOpenVPNClientRevoke)},
      {"POST", "/api/vpn/openvpn/clients/kill", vpn::handleOpenVPNClientKill},
      {"GET", "/api/vpn/openvpn/clients/profile", vpn::handleOpenVPNClientProfile},
      // The dashboard's pages and the traffic views answer every method.
      {any, "/api/dashboard", appliance::handleDashboard},
      {any, "/api/dashboard/top-apps", appliance::handleTopApps},
      {any, "/api/dashboard/geo", appliance::handleGeo},
      {any, "/api/dashboard/gateways", appliance::handleGateways},
      {"GET", "/api/interfaces", appliance::handleInterfacesGET},
      {"PUT", "/api/interfaces", appliance::handleInterfacesPUT, Access::Session,
       core::kDefaultBodyLimit, config::membersState("interfaces")},
      {any, "/api/traffic/flows", appliance::handleTrafficFlows},
      {any, "/api/traffic/history", appliance::handleTrafficHistory},
      {"GET", "/api/firewall/ips/engine", inspection::handleIPSEngineGET},
      {"PUT", "/api/firewall/ips/engine", inspection::handleIPSEnginePUT},
      {"GET", "/api/firewall/ips/custom-rules", inspection::handleIPSCustomRulesGET},
      {"POST", "/api/firewall/ips/custom-rules", inspection::handleIPSCustomRulesPOST},
      {"DELETE", "/api/firewall/ips/custom-rules", inspection::handleIPSCustomRulesDELETE},
      {"POST", "/api/firewall/ips/install", core::sharedRun(inspection::handleIPSInstall)},
      {"GET", "/api/firewall/ips/update", inspection::handleIPSUpdateGET},
      {"POST", "/api/firewall/ips/update", inspection::handleIPSUpdatePOST},
      // The engine's read-only views answer every method.
      {any, "/api/firewall/ips/status", core::sharedRun(inspection::handleIPSStatus)},
      {any, "/api/firewall/ips/events", inspection::handleIPSEvents},
      {any, "/api/firewall/ips/rule-stats", inspection::handleIPSRuleStats},
      {"POST", "/api/firewall/file-filter/apply", inspection::handleFileFilterApply},
      {"POST", "/api/firewall/malware-hashes/refresh", inspection::handleMalwareHashRefresh},
      {"GET", "/api/firewall/threat-intel", inspection::handleThreatIntelGET},
      {"PUT", "/api/firewall/threat-intel", inspection::handleThreatIntelPUT, Access::Session,
       core::kDefaultBodyLimit, settingsState(&firewall::FirewallConfigV2::threat_intel)},
      {"POST", "/api/firewall/threat-intel/refresh", inspection::handleThreatIntelRefresh},
      {"GET", "/api/firewall/dos", inspection::handleDosGET},
      {"PUT", "/api/firewall/dos", inspection::handleDosPUT, Access::Session,
       core::kDefaultBodyLimit, settingsState(&firewall::FirewallConfigV2::dos)},
      {"GET", "/api/firewall/sni-ja3", inspection::handleSniJa3GET},
      {"PUT", "/api/firewall/sni-ja3", inspection::handleSniJa3PUT, Access::Session,
       core::kDefaultBodyLimit, settingsState(&firewall::FirewallConfigV2::sni_ja3)},
      {"POST", "/api/firewall/sni-ja3/regenerate", inspection::handleSniJa3Regenerate},
      {"GET", "/api/firewall/inspection", inspection::handleInspectionGET},
      {"PUT", "/api/firewall/inspection", inspection::handleInspectionPUT, Access::Session,
       core::kDefaultBodyLimit, inspection::inspectionState},
      // A probe and a download: both answer every method.
      {any, "/api/firewall/subsystems", core::sharedRun(inspection::handleSubsystemStatus)},
      {any, "/api/firewall/ssl/ca-cert", inspection::handleSSLDownloadCA},
      {"POST", "/api/firewall/identity/test-bind", inspection::handleIdentityTestBind},
      {"GET", "/api/filter/lists", inspection::handleFilterListsGET},
      {"PUT", "/api/filter/lists", inspection::handleFilterListsPUT, Access::Session,
       core::kDefaultBodyLimit, inspection::filterListsState},
      {"POST", "/api/filter/apply", inspection::handleFilterApply},
      // The filter's status answers every method; its other routes only theirs.
      {any, "/api/filter/status", core::sharedRun(inspection::handleFilterStatus)},
      {"GET", "/api/filter/categories", inspection::handleFilterCategoriesGET},
      {"PUT", "/api/filter/categories", inspection::handleFilterCategoriesPUT, Access::Session,
       core::kDefaultBodyLimit, inspection::enabledCategoriesState},
      {"POST", "/api/filter/categories/refresh", inspection::handleFilterCategoriesRefresh},
      // Read-only feeds: every method.
      {any, "/api/filter/recent-blocks", inspection::handleRecentBlocks},
      // Site icons: only a fresh download says how long to keep one.
      {.method = any, .pattern = "/api/filter/favicon", .handler = inspection::handleFavicon,
       .cacheable = true},
      {"GET", "/api/firewall/ssl-inspect", inspection::handleSSLInspectConfigGET},
      {"PUT", "/api/firewall/ssl-inspect", inspection::handleSSLInspectConfigPUT, Access::Session,
       core::kDefaultBodyLimit, settingsState(&firewall::FirewallConfigV2::ssl_inspect)},
      // Read-only: every method.
      {any, "/api/firewall/ops-dashboard", inspection::handleOpsDashboard},
      {"POST", "/api/firewall/ssl-inspect/generate-ca", inspection::handleSSLInspectGenerateCA},
      {"POST", "/api/firewall/ssl/generate-ca", inspection::handleSSLInspectGenerateCA},
      // The authority's downloads and guide answer every method.
      {any, "/api/firewall/ssl-inspect/ca.pem", inspection::handleSSLInspectDownloadCert},
      {any, "/api/firewall/ssl-inspect/ca.der", inspection::handleSSLInspectDownloadCert},
      {any, "/api/firewall/ssl-inspect/install-guide", inspection::handleSSLInspectInstallGuide},
      {"GET", "/api/firewall/url-categories", inspection::handleURLCategoriesGET},
      {"PUT", "/api/firewall/url-categories", inspection::handleURLCategoriesPUT, Access::Session,
       core::kDefaultBodyLimit, inspection::enabledCategoriesState},
      {"POST", "/api/firewall/url-categories/refresh", inspection::handleURLCategoryRefresh},
      // The list, the DHCP state, the backup and the clock answer every method.
      {any, "/api/services", core::sharedRun(appliance::handleServices)},
      // Every path below: "<name>/<action>" is checked by the handler.
      {"POST", "/api/services/", appliance::handleServiceAction},
      {any, "/api/dhcp/state", appliance::handleDHCPState},
      {"GET", "/api/dhcp/reservations", appliance::handleDHCPReservationsGET},
      {"PUT", "/api/dhcp/reservations", appliance::handleDHCPReservationsPUT, Access::Session,
       core::kDefaultBodyLimit, appliance::dhcpReservationsState()},
      {"PUT", "/api/dhcp/pool", appliance::handleDHCPPool},
      {any, "/api/system/backup", appliance::handleSystemBackup},
      {"POST", "/api/system/restore", appliance::handleSystemRestore, Access::Session,
       appliance::kRestoreUploadLimit},
      {"POST", "/api/system/power", appliance::handleSystemPower},
      {any, "/api/system/time", appliance::handleSystemTime},

      // The status, history and inventory views answer every method.
      {any, "/api/system/updates", system::handleUpdatesStatus},
      {"POST", "/api/system/updates/check", core::sharedRun(system::handleUpdatesCheck)},
      {"POST", "/api/system/updates/apply", system::handleUpdatesApply},
      {any, "/api/system/updates/history", system::handleUpdatesHistory},
      {"POST", "/api/system/updates/rollback", core::sharedRun(system::handleUpdatesRollback)},
      {any, "/api/system/updates/apt", core::sharedRun(system::handleAPTStatus)},
      {"POST", "/api/system/updates/apt/apply", system::handleAPTApply},
      {any, "/api/system/updates/apt/history", system::handleAPTHistory},
      {any, "/api/system/packages", core::sharedRun(system::handlePackages)},
      {"POST", "/api/system/packages/check", core::sharedRun(system::handlePackagesCheck)},
      {"POST", "/api/system/packages/upgrade", system::handlePackagesUpgrade},
      {any, "/api/system/packages/log", system::handlePackagesLog},
      {any, "/api/system/version", system::handleSystemVersion},
      // The wizard serves a machine nobody has signed in to yet; its state and
      // detection answer every method.
      {any, "/api/setup/state", system::handleSetupState, Access::Public},
      {any, "/api/setup/detect", system::handleSetupDetect, Access::Public},
      {"POST", "/api/setup/complete", system::handleSetupComplete, Access::Public,
       system::kSetupBodyLimit},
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
  // The gateways' list answers the system's gateways too, and both lists
  // create with checks of their own.
  routes.push_back({"GET", "/api/firewall/gateways", objects::handleFirewallGatewaysGET});
  routes.push_back({"POST", "/api/firewall/gateways", objects::handleFirewallGatewaysPOST});
  add(core::collectionRoutes("/api/firewall/gateways", objects::gatewayCollection()));
  routes.push_back(
      {"POST", "/api/firewall/gateway-groups", objects::handleFirewallGatewayGroupsPOST});
  add(core::collectionRoutes("/api/firewall/gateway-groups", objects::gatewayGroupCollection()));
  add({
      {"GET", "/api/firewall/static-routes", objects::handleFirewallStaticRoutesGET},
      {"POST", "/api/firewall/static-routes", objects::handleFirewallStaticRoutesPOST},
      {"PUT", "/api/firewall/static-routes/<id>", objects::handleFirewallStaticRoutePUT},
      {"DELETE", "/api/firewall/static-routes/<id>", objects::handleFirewallStaticRouteDELETE},
      // 404 before 405, as on every item path.
      {any, "/api/firewall/static-routes/<id>",
       objects::handleFirewallStaticRouteOther},
      // The list, and the subtree of items and "<id>/refresh".
      {"GET", "/api/firewall/aliases", objects::handleFirewallAliasesGET},
      {"POST", "/api/firewall/aliases", objects::handleFirewallAliasesPOST},
      {"GET", "/api/firewall/aliases/<id>", objects::handleFirewallAliasGET},
      {"PUT", "/api/firewall/aliases/<id>", objects::handleFirewallAliasPUT},
      {"DELETE", "/api/firewall/aliases/<id>", objects::handleFirewallAliasDELETE},
      {"POST", "/api/firewall/aliases/<id>", objects::handleFirewallAliasPOST},
      // 404 before 405, as on every item path.
      {any, "/api/firewall/aliases/<id>",
       objects::handleFirewallAliasOther},
  });
  return routes;
}

}  // namespace zyt
