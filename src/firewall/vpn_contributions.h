#pragma once
// What the user ruleset and the NAT table take from the VPN service: the MSS
// clamping lines of the forward chain and the masquerade line of the tunnel
// networks. One set of seams, installed once at start from the VPN service;
// until then every member is empty, and an empty member contributes nothing,
// so the ruleset carries no VPN line.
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

struct VpnContributions {
  // The saved VPN settings with their defaults.
  std::function<VPNRenderConfig()> renderConfig;
  // The interface of the IPv4 default route, or "".
  std::function<std::string()> defaultRouteIface;
  // No lines, or the two MSS clamping lines for the vpn-role interfaces,
  // written at the head of the forward chain.
  std::function<std::vector<std::string>(const objects::RoleMap& roles)> mssClamp;
  // One masquerade statement for the NAT table, or "".
  std::function<std::string(const objects::RoleMap& roles, const std::string& defaultRouteIface,
                            const VPNRenderConfig& vpn)>
      masquerade;
  // Whether the rule id is one of the rules the VPN servers manage. A VPN save
  // is those rules' apply: the quiet re-apply that follows it loads them as
  // saved, beside the other rules as last applied.
  std::function<bool(const std::string& ruleId)> managesRule;
};

// Installed before the routes are served and the background steps start;
// tests install fakes and put back what they found.
void setVpnContributions(VpnContributions c);
const VpnContributions& vpnContributions();

// The members as installed now, "" and false where one is empty.
std::string vpnDefaultRouteIface();
bool vpnManagesRule(const std::string& ruleId);

// The lines the ruleset takes from the VPN as installed now.
struct VPNRenderLines {
  std::vector<std::string> mssClamp;
  std::string masquerade;
};
VPNRenderLines vpnRenderLines(const objects::RoleMap& roles);

}  // namespace zyt::firewall
