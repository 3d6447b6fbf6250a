#pragma once
// Outbound NAT for VPN clients and MSS clamping on the tunnel interfaces:
// the lines the firewall compiler takes through its VPN hooks, the choice of
// egress interfaces, and whether the masquerade line is loaded.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "objects/effective_roles.h"
#include "firewall/vpn_contributions.h"
#include "platform/error.h"
#include "vpn/wireguard.h"

namespace zyt::vpn {

// The names whose flag is set, in ascending byte order.
std::vector<std::string> sortedKeys(const std::map<std::string, bool>& set);

// The IPv4 networks of the enabled servers, masked, sorted.
std::vector<std::string> vpnTunnelNetworksV4(const firewall::VPNRenderConfig& vpn);
std::vector<std::string> vpnTunnelNetworksV4(const VPNConfig& vpn);

bool vpnNATNeverEgress(const objects::RoleMap& roles, const std::string& iface);
std::vector<std::string> vpnNATEgressInterfaces(const objects::RoleMap& roles,
                                                const std::string& defaultRouteIface);

std::string renderVPNMasquerade(const objects::RoleMap& roles, const std::string& defaultRouteIface,
                                const firewall::VPNRenderConfig& vpn);
std::vector<std::string> vpnMSSClampLines(const objects::RoleMap& roles);

// The interface of the lowest-metric IPv4 default route that is up, from
// the kernel's route table; "" when there is none.
std::string procDefaultRouteIface();
std::string defaultRouteIfaceFrom(const std::string& routeTable);

// The live listing of the NAT table's postrouting chain.
NATListing nftNATListing();

struct MasqueradeState {
  bool loaded = false;
  uint64_t packets = 0;
};
MasqueradeState vpnMasqueradeLoaded();

struct VPNNATStatus {
  bool loaded = false;
  std::vector<std::string> interfaces;  // never null
  uint64_t packets = 0;
};
VPNNATStatus vpnNATStatus(const VPNConfig& vpn);

// The settings the firewall compiler reads.
firewall::VPNRenderConfig vpnRenderConfigOf(const VPNConfig& vpn);

}  // namespace zyt::vpn
