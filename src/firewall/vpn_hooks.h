#pragma once
// What the user ruleset and the NAT table take from the VPN service: the MSS
// clamping lines of the forward chain and the masquerade line of the tunnel
// networks. Process-wide hooks, bound once at start by the VPN service; until
// then they give nothing, so the ruleset carries no VPN line.
#include <functional>
#include <string>
#include <vector>

#include "objects/effective_roles.h"

namespace zyt::firewall {

// The VPN settings the ruleset reads, nothing more.
struct VPNRenderConfig {
  struct WireGuard {
    bool enabled = false;
    std::string address;  // "10.10.0.1/24"
  };
  struct OpenVPN {
    bool enabled = false;
    std::string tunnel_net;  // "10.8.0.0/24"
  };
  WireGuard wireguard;
  OpenVPN openvpn;
};

// The saved VPN settings with their defaults.
extern std::function<VPNRenderConfig()> vpnConfigForRender;

// The interface of the IPv4 default route, or "".
extern std::function<std::string()> vpnDefaultRouteIface;

// No lines, or the two MSS clamping lines for the vpn-role interfaces,
// written at the head of the forward chain.
extern std::function<std::vector<std::string>(const objects::RoleMap& roles)> vpnMSSClampLines;

// One masquerade statement for the NAT table, or "".
extern std::function<std::string(const objects::RoleMap& roles,
                                 const std::string& defaultRouteIface,
                                 const VPNRenderConfig& vpn)>
    renderVPNMasquerade;

// Whether the rule id is one of the rules the VPN servers manage. A VPN save
// is those rules' apply: the quiet re-apply that follows it loads them as
// saved, beside the other rules as last applied.
extern std::function<bool(const std::string& ruleId)> vpnManagesRule;

// The lines the ruleset takes from the hooks as they are bound now.
struct VPNRenderLines {
  std::vector<std::string> mssClamp;
  std::string masquerade;
};
VPNRenderLines vpnRenderLines(const objects::RoleMap& roles);

}  // namespace zyt::firewall
