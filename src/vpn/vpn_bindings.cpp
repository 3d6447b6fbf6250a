#include "vpn/vpn_bindings.h"

#include "firewall/vpn_contributions.h"
#include "model/vpn_config.h"
#include "vpn/vpn_firewall_rules.h"
#include "vpn/vpn_nat.h"

namespace zyt::vpn {

void bindVPNServices() {
  firewall::setVpnContributions({
      .renderConfig = [] { return vpnRenderConfigOf(readVPNConfig()); },
      .defaultRouteIface = procDefaultRouteIface,
      .mssClamp = [](const objects::RoleMap& roles) { return vpnMSSClampLines(roles); },
      .masquerade =
          [](const objects::RoleMap& roles, const std::string& iface,
             const firewall::VPNRenderConfig& vpn) { return renderVPNMasquerade(roles, iface, vpn); },
      .managesRule = isManagedRuleID,
  });
}

}  // namespace zyt::vpn
