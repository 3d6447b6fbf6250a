#include "vpn/vpn_bindings.h"

#include "firewall/vpn_hooks.h"
#include "model/vpn_config.h"
#include "vpn/vpn_firewall_rules.h"
#include "vpn/vpn_nat.h"

namespace zyt::vpn {

void bindVPNServices() {
  firewall::vpnConfigForRender = [] { return vpnRenderConfigOf(readVPNConfig()); };
  firewall::vpnDefaultRouteIface = procDefaultRouteIface;
  firewall::vpnManagesRule = isManagedRuleID;
  firewall::vpnMSSClampLines = [](const objects::RoleMap& roles) { return vpnMSSClampLines(roles); };
  firewall::renderVPNMasquerade = [](const objects::RoleMap& roles, const std::string& iface,
                                     const firewall::VPNRenderConfig& vpn) {
    return renderVPNMasquerade(roles, iface, vpn);
  };
}

}  // namespace zyt::vpn
