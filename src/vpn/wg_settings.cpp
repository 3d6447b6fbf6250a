#include "vpn/wg_settings.h"

#include <fmt/core.h>

#include "model/config_store.h"
#include "firewall/quiet_reapply.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/process.h"
#include "vpn/vpn_firewall_rules.h"
#include "vpn/vpn_firewall_status.h"
#include "vpn/vpn_host.h"
#include "vpn/wg_apply.h"
#include "vpn/wg_peers.h"

namespace zyt::vpn {

namespace {

// What clients dial: host, host:port, [v6]:port or a bare IPv6 address,
// the host an IP address or a host name. It reaches client files as is.
bool validServerEndpoint(std::string_view ep) {
  if (ep.empty()) return true;
  if (auto ip = net::parseIP(ep)) return true;
  if (wgValidPeerEndpoint(ep)) return true;
  return ep.find(':') == std::string_view::npos && matchesWhole(ovpnHostnameRe(), ep);
}

}  // namespace

void joinNonEmpty(std::string& into, const std::string& part) {
  if (part.empty()) return;
  if (!into.empty()) into += ' ';
  into += part;
}

WGConfig wgSanitise(const WGConfig& cfg) {
  WGConfig out = cfg;
  out.private_key.clear();
  for (auto& p : out.peers) p.preshared_key = maskIfSet(p.preshared_key);
  return out;
}

bool wgPeerInside(const WGPeer& peer, const net::IPNet& subnet) {
  bool any = false;
  for (const auto& item : wgSplitAllowed(peer.allowed_ips)) {
    net::CIDR c;
    if (net::parseCIDR(item, c)) continue;
    any = true;
    if (!subnet.contains(c.net.ip)) return false;
  }
  return any;
}

Error wgValidateConfig(const WGConfig& n, const VPNConfig& stored, bool consultHost) {
  const WGConfig& s = stored.wireguard;
  if (!matchesWhole(wgIfaceRe(), n.interface))
    return Error("interface must be 1-15 chars, start with a letter, and contain only a-z 0-9 _ -");
  if (n.interface != s.interface && n.interface == stored.openvpn.device)
    return errorf("interface {} is already the OpenVPN device — two tunnels cannot share one netdev name",
                  text::quote(n.interface));
  if (n.listen_port < 1 || n.listen_port > 65535) return Error("listen_port must be 1-65535");
  if (n.listen_port != s.listen_port || (n.enabled && !s.enabled)) {
    const std::string holder = ovpnReservedPortHolder(n.listen_port);
    if (!holder.empty())
      return errorf("listen port {} is already used by {} — choose another, or the appliance may fail to "
                    "come up after a reboot",
                    n.listen_port, holder);
    if (n.listen_port == stored.openvpn.port)
      return errorf("listen port {} is already the OpenVPN port — one of the two VPNs would silently fail "
                    "to bind",
                    n.listen_port);
  }
  net::CIDR addr;
  if (net::parseCIDR(text::trimSpace(n.address), addr)) return Error("address must be CIDR, e.g. 10.10.0.1/24");
  if (text::trimSpace(n.address) != text::trimSpace(s.address)) {
    if (!addr.addr.is4() || addr.net.maskBits != 32)
      return Error("the tunnel address must be IPv4 in this release — an IPv6 tunnel is accepted here and "
                   "then fails when the first peer address is allocated");
    if (addr.net.ones < 16 || addr.net.ones > 29)
      return errorf("the tunnel prefix must be between /16 and /29, got /{}", addr.net.ones);
    for (const auto& local : consultHost && host().ovpnLocalNetworks ? host().ovpnLocalNetworks() : std::vector<net::IPNet>{})
      if (netsOverlap(local, addr.net))
        return errorf("tunnel subnet {} overlaps the network {} that is already configured on this "
                      "firewall — clients would be unable to reach it",
                      addr.net.str(), local.str());
    net::CIDR ovpn;
    if (!net::parseCIDR(text::trimSpace(stored.openvpn.tunnel_net), ovpn) && netsOverlap(ovpn.net, addr.net))
      return errorf("tunnel subnet {} overlaps the OpenVPN tunnel {} — the two sets of routes would fight",
                    addr.net.str(), ovpn.net.str());
  }
  // Compared as lists: joined texts would take ["a\nb"] for ["a", "b"].
  if (n.routes != s.routes && n.routes.size() > 64) return Error("at most 64 split-tunnel routes");
  // Every entry, changed or not: each reaches every client file.
  for (const auto& r : n.routes)
    if (Error e = wgCheckRoute(r)) return e;
  if (n.mtu != 0 && n.mtu != s.mtu && (n.mtu < 576 || n.mtu > 9000))
    return Error("mtu must be between 576 and 9000, or 0 for the default");
  if (n.enabled && n.private_key.empty()) return Error("generate a server keypair first");
  // Both reach client files and the resolver lines verbatim.
  if (n.endpoint != s.endpoint && !validServerEndpoint(n.endpoint))
    return errorf("endpoint {} must be a host name or IP address, optionally with :port (1-65535)",
                  text::quote(n.endpoint));
  for (const auto& d : n.dns)
    if (Error e = wgCheckDNS(d)) return e;
  return {};
}

std::string wgSaveWarnings(const WGConfig& p, const WGConfig& n, const VPNConfig& section) {
  std::string out;
  if (p.enabled && n.enabled && wgNeedsInterfaceRestart(p, n) && !n.peers.empty())
    joinNonEmpty(out, fmt::format(
                          "this changed an interface parameter, which cannot be loaded into a running "
                          "tunnel: {} was destroyed and recreated, and all {} connected peer(s) were "
                          "disconnected. They re-handshake on their own, within one keepalive interval "
                          "for clients that set PersistentKeepalive.",
                          n.interface, n.peers.size()));
  net::CIDR addr;
  if (text::trimSpace(p.address) != text::trimSpace(n.address) && !net::parseCIDR(text::trimSpace(n.address), addr)) {
    std::vector<std::string> outside;
    for (const auto& peer : n.peers)
      if (!wgPeerInside(peer, addr.net)) outside.push_back(peer.name);
    if (!outside.empty())
      joinNonEmpty(out, fmt::format("the tunnel subnet is now {}, but {} existing peer(s) still hold "
                                    "addresses outside it ({}). Their configurations no longer work and "
                                    "must be deleted and re-issued.",
                                    addr.net.str(), outside.size(), text::join(outside, ", ")));
  }
  if (n.enabled && text::trimSpace(n.endpoint).empty())
    joinNonEmpty(out, "no public endpoint is set, so no client configuration can be issued yet.");
  joinNonEmpty(out, wgConfigWarnings(section));
  return out;
}

}  // namespace zyt::vpn
