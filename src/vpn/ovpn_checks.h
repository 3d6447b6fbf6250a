#pragma once
// The checks every OpenVPN save and every new client passes, and the small
// network helpers the rendering, the apply and the client routes share.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/netaddr.h"
#include "model/openvpn_config.h"

namespace re2 {
class RE2;
}

namespace zyt::vpn {

using re2::RE2;

// Fixed patterns, matched against the whole text.
const RE2& ovpnNameRe();        // instance and device names
const RE2& wgIfaceRe();         // WireGuard interface names (the same pattern)
const RE2& ovpnClientNameRe();  // client names
const RE2& ovpnFileIDRe();      // client file ids
const RE2& ovpnHostnameRe();    // endpoint and search domain

bool matchesWhole(const RE2& re, std::string_view text);

// Data ciphers and HMAC digests that are accepted, in the order shown.
const std::vector<std::string>& ovpnCipherAllow();
const std::vector<std::string>& ovpnAuthAllow();
// Ports no VPN may listen on, each with the name of what holds it.
const std::vector<std::pair<int64_t, std::string>>& ovpnReservedPorts();
// The holder of `port`, or "" when it is free.
std::string ovpnReservedPortHolder(int64_t port);

struct VPNConfig;
// No error when `candidate` (already filled) may be saved beside `stored`,
// the section as readVPNConfig gives it; else the first failing rule's text.
Error ovpnValidateConfig(const OVPNConfig& candidate, const VPNConfig& stored);

// The rules of ovpnValidateConfig that need neither the stored section nor
// the host: what keeps a record that was never validated (a restored file)
// from reaching the server's file.
Error ovpnCheckRecord(const OVPNConfig& c);

// A client's e-mail as a creation and a restore take it: any text without
// line breaks or other control characters.
Error ovpnCheckClientEmail(std::string_view email);

// "10.8.0.5/24" -> "10.8.0.0", "255.255.255.0".
Error ovpnCIDRToNetMask(std::string_view cidr, std::string& network, std::string& mask);
// The server's own address inside the tunnel network: the network address + 1.
Error ovpnServerAddress(std::string_view tunnelNet, std::string& address);

// Every IPv4 network on the host's interfaces except loopback, whatever the
// interface's state, once for each interface that holds it; empty when the
// interfaces cannot be listed.
std::vector<net::IPNet> liveLocalNetworks();

// Either network contains the other's network address.
bool netsOverlap(const net::IPNet& a, const net::IPNet& b);

// A stored instance name that is not a valid one is refused where a unit is
// driven or reported by it: "invalid instance name %q".
Error ovpnCheckInstance(std::string_view name);
// The name when it matches ovpnNameRe, else the default. Every path and unit
// derived from an instance or device goes through these.
std::string ovpnSafeInstance(std::string_view name);
std::string ovpnSafeDevice(std::string_view name);

}  // namespace zyt::vpn
