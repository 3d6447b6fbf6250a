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

}  // namespace zyt::firewall
