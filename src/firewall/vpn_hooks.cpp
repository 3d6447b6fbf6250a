#include "firewall/vpn_hooks.h"

namespace zyt::firewall {

// Bound to nothing until the VPN service binds its own.
std::function<VPNRenderConfig()> vpnConfigForRender = [] { return VPNRenderConfig{}; };

std::function<std::string()> vpnDefaultRouteIface = [] { return std::string(); };

std::function<std::vector<std::string>(const objects::RoleMap&)> vpnMSSClampLines =
    [](const objects::RoleMap&) { return std::vector<std::string>{}; };

std::function<std::string(const objects::RoleMap&, const std::string&, const VPNRenderConfig&)>
    renderVPNMasquerade = [](const objects::RoleMap&, const std::string&,
                             const VPNRenderConfig&) { return std::string(); };

std::function<bool(const std::string&)> vpnManagesRule = [](const std::string&) { return false; };

VPNRenderLines vpnRenderLines(const objects::RoleMap& roles) {
  VPNRenderLines out;
  if (vpnMSSClampLines) out.mssClamp = vpnMSSClampLines(roles);
  const VPNRenderConfig vpn = vpnConfigForRender ? vpnConfigForRender() : VPNRenderConfig{};
  const std::string routeIface = vpnDefaultRouteIface ? vpnDefaultRouteIface() : "";
  if (renderVPNMasquerade) out.masquerade = renderVPNMasquerade(roles, routeIface, vpn);
  return out;
}

}  // namespace zyt::firewall
