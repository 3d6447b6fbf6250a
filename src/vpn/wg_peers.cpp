#include "vpn/wg_peers.h"

#include <net/if.h>

#include <algorithm>
#include <map>
#include <set>

#include "objects/effective_roles.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/netlink.h"
#include "vpn/vpn_dns.h"
#include "vpn/vpn_host.h"

namespace zyt::vpn {

namespace {

bool validClientEndpoint(std::string_view e) {
  if (net::parseIP(e) || matchesWhole(ovpnHostnameRe(), e)) return true;
  return e.find(':') != std::string_view::npos && wgValidPeerEndpoint(e);
}

uint32_t v4(const net::IP& ip) {
  const uint8_t* b = ip.bytes16();
  return uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
}

net::IP ipOf(uint32_t v) { return net::IP::v4(v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff); }

}  // namespace

Error wgValidateIssuable(const WGConfig& wg) {
  const std::string_view e = text::trimSpace(wg.endpoint);
  if (e.empty())
    return Error(
        "set the public endpoint — the host name or IP that clients dial — before adding peers. A client "
        "configuration without one cannot be imported, and it cannot be re-issued afterwards because the "
        "client's private key is never stored");
  // Both reach the client's file, which wg-quick runs as root there.
  if (!validClientEndpoint(e))
    return errorf("endpoint {} is not a host name, an IP address, host:port or [IPv6]:port", text::quote(e));
  for (const auto& d : wg.dns)
    if (Error err = wgCheckDNS(d)) return err;
  return {};
}

Error wgNextFreeAddress(const WGConfig& wg, std::string& out) {
  net::CIDR server;
  if (net::parseCIDR(wg.address, server)) return Error("server address is not valid CIDR");
  std::vector<net::IPNet> used;
  for (const auto& p : wg.peers)
    for (const auto& item : wgSplitAllowed(p.allowed_ips)) {
      net::CIDR c;
      if (!net::parseCIDR(item, c)) used.push_back(c.net);
    }
  if (!server.addr.is4() || server.net.maskBits != 32) return Error("only IPv4 tunnel subnets are supported");
  const int ones = server.net.ones;
  const uint32_t network = v4(server.net.ip);
  const uint32_t broadcast = ones == 0 ? ~uint32_t{0} : network | (~uint32_t{0} >> ones);
  for (uint64_t a = uint64_t{network} + 1; a <= 0xffffffffull; ++a) {
    const net::IP ip = ipOf(static_cast<uint32_t>(a));
    if (!server.net.contains(ip)) break;
    if (ones < 31 && a == broadcast) break;
    if (ip == server.addr) continue;
    // Every address of a peer network is taken, not just its first.
    if (std::any_of(used.begin(), used.end(), [&](const net::IPNet& n) { return n.contains(ip); })) continue;
    out = ip.str() + "/32";
    return {};
  }
  return errorf("no free addresses left in {} — enlarge the tunnel subnet", server.net.str());
}

std::string wgClientEndpoint(const WGConfig& wg) {
  const std::string e(text::trimSpace(wg.endpoint));
  const std::string port = std::to_string(wg.listen_port);
  if (e.empty()) return "<firewall-public-ip>:" + port;
  if (e.front() == '[') return e.back() == ']' ? e + ":" + port : e;
  if (net::parseIP(e) && e.find(':') != std::string::npos) return "[" + e + "]:" + port;
  if (e.find(':') != std::string::npos) return e;
  return e + ":" + port;
}

std::vector<std::string> wgClientAllowedIPs(const WGConfig& wg) {
  if (!wg.split_tunnel) return {"0.0.0.0/0"};
  std::vector<std::string> entries{std::string(text::trimSpace(wg.address))};
  if (!wg.routes.empty())
    entries.insert(entries.end(), wg.routes.begin(), wg.routes.end());
  else
    for (auto& n : host().wgLANNetworks()) entries.push_back(n);
  std::vector<std::string> out;
  for (const auto& e : entries) {
    net::CIDR c;
    if (net::parseCIDR(text::trimSpace(e), c)) continue;
    const std::string net = c.net.str();
    if (std::find(out.begin(), out.end(), net) == out.end()) out.push_back(net);
  }
  return out;
}

std::string renderClientConfig(const WGConfig& wg, const WGPeer& peer, std::string_view clientPrivateKey) {
  std::string out = "# ZYT OS — WireGuard client configuration\n";
  out += "# Peer: " + wgSafeComment(peer.name) + "\n";
  out += "[Interface]\n";
  out += "PrivateKey = " + std::string(clientPrivateKey) + "\n";
  out += "Address = " + peer.allowed_ips + "\n";
  if (!wg.dns.empty()) {
    std::vector<std::string> dns;
    for (const auto& d : wg.dns) dns.emplace_back(text::trimSpace(d));
    out += "DNS = " + text::join(dns, ", ") + "\n";
  } else if (std::string addr, net; !wgAddrAndNet(wg.address, addr, net)) {
    out += "DNS = " + addr + "\n";
  }
  if (wg.mtu > 0) out += fmt::format("MTU = {}\n", wg.mtu);
  out += "\n[Peer]\n";
  out += "PublicKey = " + wg.public_key + "\n";
  if (!peer.preshared_key.empty()) out += "PresharedKey = " + peer.preshared_key + "\n";
  out += "Endpoint = " + wgClientEndpoint(wg) + "\n";
  out += "AllowedIPs = " + text::join(wgClientAllowedIPs(wg), ", ") + "\n";
  out += "PersistentKeepalive = 25\n";
  return out;
}

std::string maskIfSet(const std::string& secret) { return secret.empty() ? "" : "********"; }

WGPeer wgSanitisePeer(const WGPeer& peer) {
  WGPeer v = peer;
  v.preshared_key = maskIfSet(peer.preshared_key);
  return v;
}

std::vector<std::string> liveRoleLANNetworks() {
  std::set<std::string> nets;
  const auto roles = objects::effectiveIfaceRoles();
  auto links = kernelLinks();
  auto addrs = kernelAddrs();
  if (!links || !addrs) return {};
  std::map<uint32_t, std::string> byIndex;
  for (const auto& l : *links) {
    if (l.flags & IFF_LOOPBACK) continue;
    auto it = roles.find(l.name);
    if (it != roles.end() && (it->second == "lan" || it->second == "dmz")) byIndex[l.index] = l.name;
  }
  for (const auto& a : *addrs) {
    if (!a.ip.is4() || !byIndex.count(a.index)) continue;
    net::CIDR c;
    if (!net::parseCIDR(a.ip.str() + "/" + std::to_string(a.prefix), c)) nets.insert(c.net.str());
  }
  return {nets.begin(), nets.end()};
}

}  // namespace zyt::vpn
