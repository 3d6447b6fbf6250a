#pragma once
// The firewall's resolver answering VPN clients: one include per VPN server
// in Unbound's drop-in directory, written while the server is enabled,
// removed when it is disabled, checked by unbound-checkconf and put back as
// it was when Unbound refuses it.
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "vpn/wireguard.h"

namespace zyt::vpn {

constexpr const char* vpnUnboundConf = "/etc/unbound/unbound.conf.d/zyt-vpn.conf";
constexpr const char* ovpnUnboundConf = "/etc/unbound/unbound.conf.d/zyt-openvpn.conf";

Error applyVPNDNS(const WGConfig& wg);
Error applyOpenVPNDNS(const OVPNConfig& ovpn);

// The address part of a CIDR text and its masked network.
Error wgAddrAndNet(std::string_view cidr, std::string& address, std::string& network);

// unbound-checkconf without arguments: valid, else its output trimmed.
std::pair<bool, std::string> unboundConfigValid();
// unbound-control reload, else systemctl reload unbound; an error when
// neither reloaded it.
Error reloadUnbound();

}  // namespace zyt::vpn
