#include "vpn/ovpn_checks.h"

#include <net/if.h>
#include <re2/re2.h>

#include <map>
#include <set>
#include <utility>

#include "platform/guarded.h"
#include "platform/netlink.h"
#include "vpn/wireguard.h"
#include "platform/text.h"
#include "platform/netaddr.h"

namespace zyt::vpn {

namespace {

constexpr const char* kNamePattern = "^[a-z][a-z0-9_-]{0,14}$";

const RE2& compiled(const char* pattern) {
  // Patterns live for the process; each is compiled once.
  static Guarded<std::map<std::string, std::unique_ptr<RE2>>> cache;
  return cache.with([&](auto& patterns) -> const RE2& {
    auto& slot = patterns[pattern];
    if (!slot) slot = std::make_unique<RE2>(pattern);
    return *slot;
  });
}

bool parseNet(std::string_view text, net::IPNet& out) {
  net::CIDR c;
  if (net::parseCIDR(text, c)) return false;
  out = c.net;
  return true;
}

bool isIPv4Text(std::string_view text) {
  auto ip = net::parseIP(text);
  return ip && ip->is4() && text.find(':') == std::string_view::npos;
}

}  // namespace

const RE2& ovpnNameRe() { return compiled(kNamePattern); }
const RE2& wgIfaceRe() { return compiled(kNamePattern); }
const RE2& ovpnClientNameRe() { return compiled("^[A-Za-z0-9][A-Za-z0-9 ._-]{0,62}$"); }
const RE2& ovpnFileIDRe() { return compiled("^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$"); }
const RE2& ovpnHostnameRe() {
  return compiled(
      "^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$");
}

bool matchesWhole(const RE2& re, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

const std::vector<std::string>& ovpnCipherAllow() {
  static const std::vector<std::string> v{"AES-256-GCM", "AES-128-GCM", "CHACHA20-POLY1305",
                                          "AES-256-CBC", "AES-128-CBC"};
  return v;
}

const std::vector<std::string>& ovpnAuthAllow() {
  static const std::vector<std::string> v{"SHA256", "SHA384", "SHA512"};
  return v;
}

const std::vector<std::pair<int64_t, std::string>>& ovpnReservedPorts() {
  static const std::vector<std::pair<int64_t, std::string>> v{
      {22, "SSH"},
      {53, "the DNS resolver"},
      {80, "the admin web interface"},
      {443, "the admin web interface (HTTPS)"},
      {3128, "the web proxy"}};
  return v;
}

std::string ovpnReservedPortHolder(int64_t port) {
  for (const auto& [p, name] : ovpnReservedPorts())
    if (p == port) return name;
  return {};
}

Error ovpnCIDRToNetMask(std::string_view cidr, std::string& network, std::string& mask) {
  net::CIDR c;
  if (net::parseCIDR(text::trimSpace(cidr), c)) return errorf("{} is not a valid CIDR", text::quote(cidr));
  if (!c.addr.is4())
    return errorf("{} is not IPv4 — the OpenVPN tunnel is IPv4 in this release", text::quote(cidr));
  if (c.net.maskBits != 32) return errorf("{} has an unexpected mask", text::quote(cidr));
  network = c.net.ip.str();
  uint32_t m = c.net.ones == 0 ? 0 : ~uint32_t{0} << (32 - c.net.ones);
  mask = net::IP::v4(m >> 24, (m >> 16) & 0xff, (m >> 8) & 0xff, m & 0xff).str();
  return {};
}

Error ovpnServerAddress(std::string_view tunnelNet, std::string& address) {
  net::CIDR c;
  if (net::parseCIDR(text::trimSpace(tunnelNet), c))
    return errorf("tunnel_net {} is not a valid CIDR", text::quote(tunnelNet));
  if (!c.addr.is4()) return errorf("tunnel_net {} is not IPv4", text::quote(tunnelNet));
  const uint8_t* b = c.net.ip.bytes16();
  net::IP next = net::IP::v4(b[12], b[13], b[14], static_cast<uint8_t>(b[15] + 1));
  if (!c.net.contains(next))
    return errorf("tunnel_net {} is too small to hold a server address", text::quote(tunnelNet));
  address = next.str();
  return {};
}

std::vector<net::IPNet> liveLocalNetworks() {
  std::vector<net::IPNet> out;
  auto links = kernelLinks();
  auto addrs = kernelAddrs();
  if (!links || !addrs) return out;
  std::map<uint32_t, bool> loopback;
  for (const auto& l : *links) loopback[l.index] = (l.flags & IFF_LOOPBACK) != 0;
  // Two addresses of one network on one link are one network there; the
  // same network on two links stays twice, as the status's overlap test
  // passes over the tunnel's own link once only.
  std::set<std::pair<uint32_t, std::string>> seen;
  for (const auto& a : *addrs) {
    auto it = loopback.find(a.index);
    if (it == loopback.end() || it->second || !a.ip.is4()) continue;
    net::IPNet n;
    n.ones = a.prefix;
    n.maskBits = 32;
    const uint8_t* b = a.ip.bytes16();
    uint32_t v = uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
    uint32_t m = a.prefix <= 0 ? 0 : a.prefix >= 32 ? ~uint32_t{0} : ~uint32_t{0} << (32 - a.prefix);
    v &= m;
    n.ip = net::IP::v4(v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
    if (seen.emplace(a.index, n.str()).second) out.push_back(n);
  }
  return out;
}

bool netsOverlap(const net::IPNet& a, const net::IPNet& b) {
  return a.contains(b.ip) || b.contains(a.ip);
}

Error ovpnCheckInstance(std::string_view name) {
  if (matchesWhole(ovpnNameRe(), name)) return {};
  return errorf("invalid instance name {}", text::quote(name));
}

std::string ovpnSafeInstance(std::string_view name) {
  return matchesWhole(ovpnNameRe(), name) ? std::string(name) : "zytvpn";
}

std::string ovpnSafeDevice(std::string_view name) {
  return matchesWhole(ovpnNameRe(), name) ? std::string(name) : "ovpns0";
}

namespace {

Error checkNames(const OVPNConfig& c) {
  const char* nameRule = "must be 1-15 characters, start with a lower-case letter, and contain only a-z 0-9 _ -";
  if (!matchesWhole(ovpnNameRe(), c.instance)) return errorf("instance {}", nameRule);
  if (!matchesWhole(ovpnNameRe(), c.device)) return errorf("device {}", nameRule);
  return {};
}

Error checkBasics(const OVPNConfig& c) {
  if (c.protocol != "udp" && c.protocol != "tcp") return Error("protocol must be udp or tcp");
  if (c.dev_type != "tun" && c.dev_type != "tap") return Error("dev_type must be tun or tap");
  if (c.topology != "subnet" && c.topology != "net30") return Error("topology must be subnet or net30");
  if (c.port < 1 || c.port > 65535) return Error("port must be 1-65535");
  return {};
}

Error checkCrypto(const OVPNConfig& c) {
  if (c.tls_version_min != "1.2" && c.tls_version_min != "1.3")
    return Error("tls_version_min must be 1.2 or 1.3 — anything lower is not offered");
  if (c.tls_mode != "tls-crypt" && c.tls_mode != "tls-auth" && c.tls_mode != "none")
    return Error("tls_mode must be tls-crypt, tls-auth or none");
  auto allowed = [](const std::vector<std::string>& list, const std::string& v) {
    for (const auto& x : list)
      if (x == v) return true;
    return false;
  };
  if (!allowed(ovpnAuthAllow(), c.auth))
    return errorf("auth {} is not supported — use SHA256, SHA384 or SHA512", text::quote(c.auth));
  if (c.data_ciphers.empty()) return Error("at least one data cipher is required");
  for (const auto& cipher : c.data_ciphers)
    if (!allowed(ovpnCipherAllow(), cipher))
      return errorf(
          "data cipher {} is not supported — openvpn accepts the line and then fails to start, so it is refused here",
          text::quote(cipher));
  return {};
}

Error checkPushes(const OVPNConfig& c) {
  if (std::string_view ep = text::trimSpace(c.endpoint); !ep.empty()) {
    if (ep.find_first_of(std::string_view(" \t\"\n\r\0", 6)) != std::string_view::npos)
      return Error("endpoint must be a bare host name or IP address");
    if (!net::parseIP(ep) && !matchesWhole(ovpnHostnameRe(), ep))
      return errorf("endpoint {} is not a host name or IP address", text::quote(ep));
  }
  for (const auto& d : c.push.dns)
    if (!net::parseIP(text::trimSpace(d))) return errorf("push DNS {} is not an IP address", text::quote(d));
  for (const auto& r : c.push.routes) {
    std::string net, mask;
    if (auto err = ovpnCIDRToNetMask(r, net, mask)) return errorf("push route {}", err.message());
  }
  if (std::string_view sd = text::trimSpace(c.push.search_domain);
      !sd.empty() && !matchesWhole(ovpnHostnameRe(), sd))
    return errorf("search domain {} is not a valid domain name", text::quote(sd));
  return {};
}

}  // namespace

Error ovpnCheckRecord(const OVPNConfig& c) {
  for (auto check : {checkNames, checkBasics, checkCrypto, checkPushes})
    if (auto err = check(c)) return err;
  return {};
}

Error ovpnCheckClientEmail(std::string_view email) {
  for (unsigned char ch : email)
    if (ch < 0x20 || ch == 0x7f) return Error("email must not contain line breaks or other control characters");
  return {};
}

Error ovpnValidateConfig(const OVPNConfig& c, const VPNConfig& stored) {
  const WGConfig& wg = stored.wireguard;
  if (auto err = checkNames(c)) return err;
  if (c.device == wg.interface)
    return errorf("device {} is already the WireGuard interface — two tunnels cannot share one netdev name",
                  text::quote(c.device));
  if (auto err = checkBasics(c)) return err;
  if (auto holder = ovpnReservedPortHolder(c.port); !holder.empty())
    return errorf("port {} is already used by {} — choose another, or the appliance may fail to come up after a reboot",
                  c.port, holder);
  if (c.port == wg.listen_port) return errorf("port {} is already the WireGuard listen port", c.port);

  const std::string_view tunnelText = text::trimSpace(c.tunnel_net);
  net::CIDR tunnel;
  if (net::parseCIDR(tunnelText, tunnel)) return Error("tunnel_net must be CIDR, e.g. 10.8.0.0/24");
  if (!tunnel.addr.is4()) return Error("tunnel_net must be IPv4");
  const int prefix = tunnel.net.ones;
  if (prefix < 16 || prefix > 29)
    return errorf("tunnel_net prefix must be between /16 and /29, got /{}", prefix);
  if (tunnelText != text::trimSpace(stored.openvpn.tunnel_net)) {
    for (const auto& n : host().ovpnLocalNetworks()) {
      if (netsOverlap(tunnel.net, n))
        return errorf(
            "tunnel_net {} overlaps the network {} that is already configured on this firewall — clients would be unable to reach it",
            tunnel.net.str(), n.str());
    }
  }
  if (net::IPNet wgNet; !wg.address.empty() && parseNet(wg.address, wgNet) && netsOverlap(tunnel.net, wgNet))
    return errorf("tunnel_net {} overlaps the WireGuard tunnel {}", tunnel.net.str(), wgNet.str());

  if (auto err = checkCrypto(c)) return err;
  if (c.max_clients < 1 || c.max_clients > 4096) return Error("max_clients must be 1-4096");
  if (c.keepalive_ping <= 0 || c.keepalive_ping >= c.keepalive_timeout)
    return Error("keepalive timeout must be greater than the ping interval");
  if (c.verb < 0 || c.verb > 11) return Error("verb must be 0-11");
  if (c.reneg_sec < 0) return Error("reneg_sec must not be negative");

  if (auto err = checkPushes(c)) return err;
  std::map<std::string, std::string> claimed;  // dotted address -> first client's name
  for (const auto& cl : c.clients) {
    if (cl.static_ip.empty()) continue;
    if (c.topology != "subnet")
      return errorf("client {} has a fixed address, which requires topology \"subnet\"", text::quote(cl.name));
    const std::string_view ipText = text::trimSpace(cl.static_ip);
    // Only the dotted form: any other spelling would reach the pushed address line as written.
    if (!isIPv4Text(ipText))
      return errorf("client {} has an invalid fixed address {}", text::quote(cl.name), text::quote(cl.static_ip));
    const net::IP ip = *net::parseIP(ipText);
    if (!tunnel.net.contains(ip))
      return errorf("client {} has fixed address {}, which is outside the tunnel subnet {}", text::quote(cl.name),
                    ip.str(), tunnel.net.str());
    // The network and broadcast addresses are no host's, and the server holds network + 1.
    const uint8_t* nb = tunnel.net.ip.bytes16();
    const uint32_t netNum = (uint32_t{nb[12]} << 24) | (uint32_t{nb[13]} << 16) | (uint32_t{nb[14]} << 8) | nb[15];
    const uint8_t* ib = ip.bytes16();
    const uint32_t ipNum = (uint32_t{ib[12]} << 24) | (uint32_t{ib[13]} << 16) | (uint32_t{ib[14]} << 8) | ib[15];
    const uint32_t bcast = netNum | ~(~uint32_t{0} << (32 - prefix));
    if (ipNum == netNum || ipNum == bcast || ipNum == netNum + 1)
      return errorf("client {} has fixed address {}, which is the network, broadcast or server address of {}",
                    text::quote(cl.name), ip.str(), tunnel.net.str());
    auto [it, fresh] = claimed.emplace(ip.str(), cl.name);
    if (!fresh)
      return errorf("clients {} and {} both claim the fixed address {}", text::quote(it->second), text::quote(cl.name),
                    ip.str());
  }
  return {};
}

}  // namespace zyt::vpn
