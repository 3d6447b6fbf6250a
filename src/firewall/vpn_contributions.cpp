#include "firewall/vpn_contributions.h"

#include <utility>

namespace zyt::firewall {

namespace {

VpnContributions& installed() {
  static auto& c = *new VpnContributions;
  return c;
}

}  // namespace

void setVpnContributions(VpnContributions c) { installed() = std::move(c); }

const VpnContributions& vpnContributions() { return installed(); }

std::string vpnDefaultRouteIface() {
  const VpnContributions& c = installed();
  return c.defaultRouteIface ? c.defaultRouteIface() : std::string();
}

bool vpnManagesRule(const std::string& ruleId) {
  const VpnContributions& c = installed();
  return c.managesRule && c.managesRule(ruleId);
}

VPNRenderLines vpnRenderLines(const objects::RoleMap& roles) {
  const VpnContributions& c = installed();
  VPNRenderLines out;
  if (c.mssClamp) out.mssClamp = c.mssClamp(roles);
  const VPNRenderConfig vpn = c.renderConfig ? c.renderConfig() : VPNRenderConfig{};
  const std::string routeIface = vpnDefaultRouteIface();
  if (c.masquerade) out.masquerade = c.masquerade(roles, routeIface, vpn);
  return out;
}

}  // namespace zyt::firewall
