#pragma once
// Peers of the WireGuard server as clients get them: the next free tunnel
// address, the client configuration file and what goes into it.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "vpn/wireguard.h"

namespace zyt::vpn {

// The server can hand out client files: a usable public endpoint, resolvers
// that are IP addresses.
Error wgValidateIssuable(const WGConfig& wg);
// The first host address of the tunnel subnet that neither the server nor a
// peer network holds, as "a.b.c.d/32".
Error wgNextFreeAddress(const WGConfig& wg, std::string& out);
std::string renderClientConfig(const WGConfig& wg, const WGPeer& peer, std::string_view clientPrivateKey);
std::string wgClientEndpoint(const WGConfig& wg);
std::vector<std::string> wgClientAllowedIPs(const WGConfig& wg);

// "********" when set, else "".
std::string maskIfSet(const std::string& secret);
// A peer as replies show it: the preshared key masked.
WGPeer wgSanitisePeer(const WGPeer& peer);

// IPv4 networks of the lan- and dmz-role interfaces, masked, sorted, unique.
std::vector<std::string> liveRoleLANNetworks();

}  // namespace zyt::vpn
