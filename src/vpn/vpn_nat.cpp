#include "vpn/vpn_nat.h"

#include <re2/re2.h>

#include <charconv>
#include <set>

#include <fmt/core.h>

#include "firewall/compiler/expressions.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/ifname.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/tools.h"
#include "vpn/vpn_host.h"

namespace zyt::vpn {

namespace {

constexpr const char* kMSSTail =
    "tcp flags & (syn | rst) == syn counter tcp option maxseg size set rt mtu comment \"zyt-vpn-mss\"";

// nft reads names between double quotes without escapes, and the kernel
// allows a quote in a name: a bad name is left out rather than refusing the
// whole list and with it the line.
std::string joinIfaceNames(const std::vector<std::string>& names) {
  std::vector<std::string> ok;
  for (const auto& n : names) {
    if (validIfaceName(n)) {
      ok.push_back(n);
    } else {
      logf("vpn: interface name {} left out of the VPN firewall lines", text::quote(n));
    }
  }
  std::string out;
  if (firewall::quoteJoin(ok, out)) return "";
  return out;
}

void addNetwork(std::map<std::string, bool>& set, const std::string& text) {
  net::CIDR c;
  if (net::parseCIDR(text::trimSpace(text), c)) return;
  if (!c.addr.is4() || c.net.maskBits != 32) return;
  set[c.net.str()] = true;
}

}  // namespace

std::vector<std::string> sortedKeys(const std::map<std::string, bool>& set) {
  std::vector<std::string> out;
  for (const auto& [k, v] : set)
    if (v) out.push_back(k);
  return out;  // std::map orders by bytes already
}

firewall::VPNRenderConfig vpnRenderConfigOf(const VPNConfig& vpn) {
  firewall::VPNRenderConfig r;
  r.wireguard.enabled = vpn.wireguard.enabled;
  r.wireguard.address = vpn.wireguard.address;
  r.openvpn.enabled = vpn.openvpn.enabled;
  r.openvpn.tunnel_net = vpn.openvpn.tunnel_net;
  return r;
}

std::vector<std::string> vpnTunnelNetworksV4(const firewall::VPNRenderConfig& vpn) {
  std::map<std::string, bool> set;
  if (vpn.wireguard.enabled) addNetwork(set, vpn.wireguard.address);
  if (vpn.openvpn.enabled) addNetwork(set, vpn.openvpn.tunnel_net);
  return sortedKeys(set);
}

std::vector<std::string> vpnTunnelNetworksV4(const VPNConfig& vpn) {
  return vpnTunnelNetworksV4(vpnRenderConfigOf(vpn));
}

bool vpnNATNeverEgress(const objects::RoleMap& roles, const std::string& iface) {
  auto it = roles.find(iface);
  if (it != roles.end() && (it->second == "lan" || it->second == "dmz" || it->second == "vpn"))
    return true;
  for (const char* p : {"lo", "wg", "tun", "tap", "ovpn", "tailscale"})
    if (iface.starts_with(p)) return true;
  return false;
}

std::vector<std::string> vpnNATEgressInterfaces(const objects::RoleMap& roles,
                                                const std::string& defaultRouteIface) {
  std::map<std::string, bool> set;
  for (const auto& [name, role] : roles)
    if (role == "wan" && !name.empty()) set[name] = true;
  const std::string def(text::trimSpace(defaultRouteIface));
  if (!def.empty() && !vpnNATNeverEgress(roles, def)) set[def] = true;
  return sortedKeys(set);
}

std::string renderVPNMasquerade(const objects::RoleMap& roles, const std::string& defaultRouteIface,
                                const firewall::VPNRenderConfig& vpn) {
  const auto nets = vpnTunnelNetworksV4(vpn);
  const auto egress = vpnNATEgressInterfaces(roles, defaultRouteIface);
  if (nets.empty() || egress.empty()) return "";
  const std::string names = joinIfaceNames(egress);
  if (names.empty()) return "";
  return fmt::format("ip saddr {{ {} }} oifname {{ {} }} counter masquerade comment {}",
                     text::join(nets, ", "), names, text::quote("zyt-vpn-masquerade"));
}

std::vector<std::string> vpnMSSClampLines(const objects::RoleMap& roles) {
  std::vector<std::string> names;
  for (const auto& [name, role] : roles)
    if (role == "vpn" && !name.empty()) names.push_back(name);
  const std::string joined = joinIfaceNames(names);
  if (joined.empty()) return {};
  return {fmt::format("iifname {{ {} }} {}", joined, kMSSTail),
          fmt::format("oifname {{ {} }} {}", joined, kMSSTail)};
}

std::string defaultRouteIfaceFrom(const std::string& routeTable) {
  const auto lines = text::split(routeTable, "\n");
  std::string best;
  uint64_t bestMetric = 0;
  bool found = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto f = text::fields(lines[i]);
    if (f.size() <= 7 || f[1] != "00000000" || f[7] != "00000000") continue;
    uint64_t flags = 0, metric = 0;
    auto [p1, e1] = std::from_chars(f[3].data(), f[3].data() + f[3].size(), flags, 16);
    if (e1 != std::errc() || p1 != f[3].data() + f[3].size() || !(flags & 1)) continue;
    auto [p2, e2] = std::from_chars(f[6].data(), f[6].data() + f[6].size(), metric, 10);
    if (e2 != std::errc() || p2 != f[6].data() + f[6].size()) continue;
    if (!found || metric < bestMetric) {
      best = f[0];
      bestMetric = metric;
      found = true;
    }
  }
  return best;
}

std::string procDefaultRouteIface() {
  std::string data;
  if (readFile(sysPath("/proc/net/route"), data)) return "";
  return defaultRouteIfaceFrom(data);
}

NATListing nftNATListing() {
  auto r = tools::run("nft", {"list", "chain", "inet", "zyt_nat", "postrouting"},
                      {.combinedOutput = true});
  return {r.out, r.error};
}

MasqueradeState vpnMasqueradeLoaded() {
  static const RE2 counterRE(R"(counter packets (\d+) bytes \d+ masquerade)");
  MasqueradeState st;
  const NATListing l = host().vpnNATListing ? host().vpnNATListing() : NATListing{"", Error("no listing")};
  if (l.error) return st;
  for (const auto& line : text::split(l.text, "\n")) {
    if (line.find("\"zyt-vpn-masquerade\"") == std::string::npos) continue;
    st.loaded = true;
    std::string n;
    if (!RE2::PartialMatch(line, counterRE, &n)) continue;
    uint64_t v = 0;
    auto [p, e] = std::from_chars(n.data(), n.data() + n.size(), v, 10);
    if (e == std::errc() && p == n.data() + n.size()) st.packets += v;
  }
  return st;
}

VPNNATStatus vpnNATStatus(const VPNConfig& vpn) {
  VPNNATStatus st;
  const auto def = firewall::vpnDefaultRouteIface();
  st.interfaces = vpnNATEgressInterfaces(objects::effectiveIfaceRoles(), def);
  if (!vpnTunnelNetworksV4(vpn).empty()) {
    const auto m = vpnMasqueradeLoaded();
    st.loaded = m.loaded;
    st.packets = m.packets;
  }
  return st;
}

}  // namespace zyt::vpn
