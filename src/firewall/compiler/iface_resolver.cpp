#include "firewall/compiler/iface_resolver.h"

#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "firewall/compiler/alias_sets.h"
#include "platform/netlink.h"
#include "platform/netaddr.h"

namespace zyt::firewall {

namespace {

enum class Fam { None, V4, V6 };

Fam familyOf(std::string_view family) {
  if (family == "ip") return Fam::V4;
  if (family == "ip6") return Fam::V6;
  return Fam::None;
}

bool selected(const KernelAddr& a, Fam fam) {
  if (!usableForRules(a.ip)) return false;
  return a.ip.is4() ? fam == Fam::V4 : fam == Fam::V6;
}

std::string networkText(const KernelAddr& a) {
  const int ones128 = a.inet4 ? a.prefix + 96 : a.prefix;
  uint8_t b[16];
  std::memcpy(b, a.ip.bytes16(), 16);
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(ones128 - 8 * i, 0, 8);
    b[i] &= static_cast<uint8_t>(0xFF00 >> keep);
  }
  net::IPNet net;
  net.ip = net::IP::fromBytes16(b);
  net.ones = a.prefix;
  net.maskBits = a.inet4 ? 32 : 128;
  return net.str();
}

// The selected addresses of one interface, written by `text`.
std::vector<std::string> ifaceSelection(std::string_view iface, std::string_view family,
                                        std::string (*text)(const KernelAddr&)) {
  const Fam fam = familyOf(family);
  if (fam == Fam::None || iface.empty()) return {};
  // Looked up by exact name in the link table: the kernel's own name lookup
  // would take the label "eth0:1" for "eth0".
  const auto links = kernelLinks();
  if (!links) return {};
  const auto link = std::find_if(links->begin(), links->end(),
                                 [iface](const KernelLink& l) { return l.name == iface; });
  if (link == links->end()) return {};
  std::vector<std::string> out;
  const auto addrs = kernelAddrs();
  if (!addrs) return out;
  for (const KernelAddr& a : *addrs) {
    if (a.index == link->index && selected(a, fam)) out.push_back(text(a));
  }
  return out;
}

std::string addressText(const KernelAddr& a) { return a.ip.str(); }

std::vector<std::string> v4Networks(const std::vector<net::IPNet>& lanNets) {
  std::vector<std::string> out;
  for (const net::IPNet& n : lanNets) {
    if (!n.ip.isNil() && n.ip.is4()) out.push_back(n.str());
  }
  return out;
}

}  // namespace

std::vector<std::string> LiveIfaceResolver::IfaceAddrs(std::string_view iface,
                                                       std::string_view family) const {
  return ifaceSelection(iface, family, addressText);
}

std::vector<std::string> LiveIfaceResolver::IfaceNetworks(std::string_view iface,
                                                          std::string_view family) const {
  return ifaceSelection(iface, family, networkText);
}

std::vector<std::string> LiveIfaceResolver::ThisFirewallAddrs(std::string_view family) const {
  const Fam fam = familyOf(family);
  if (fam == Fam::None) return {};
  const auto links = kernelLinks();
  if (!links) return {};
  const auto addrs = kernelAddrs();
  if (!addrs) return {};
  std::vector<std::string> out;
  for (const KernelLink& l : *links) {
    if (l.flags & IFF_LOOPBACK) continue;
    for (const KernelAddr& a : *addrs) {
      if (a.index == l.index && selected(a, fam)) out.push_back(a.ip.str());
    }
  }
  return out;
}

template <class Fetch>
std::vector<std::string> CachingIfaceResolver::answer(Ask ask, std::string_view iface,
                                                      std::string_view family,
                                                      Fetch fetch) const {
  std::string key(1, static_cast<char>(ask));
  key.append(family).push_back('\0');
  key.append(iface);
  std::lock_guard lock(mu_);
  auto it = answers_.find(key);
  if (it == answers_.end()) it = answers_.emplace(std::move(key), fetch()).first;
  return it->second;
}

std::vector<std::string> CachingIfaceResolver::IfaceAddrs(std::string_view iface,
                                                          std::string_view family) const {
  return answer(Ask::kAddrs, iface, family, [&] { return inner_.IfaceAddrs(iface, family); });
}

std::vector<std::string> CachingIfaceResolver::IfaceNetworks(std::string_view iface,
                                                             std::string_view family) const {
  return answer(Ask::kNetworks, iface, family,
                [&] { return inner_.IfaceNetworks(iface, family); });
}

std::vector<std::string> CachingIfaceResolver::ThisFirewallAddrs(std::string_view family) const {
  return answer(Ask::kFirewall, "", family, [&] { return inner_.ThisFirewallAddrs(family); });
}

bool usableForRules(const net::IP& ip) {
  return !ip.isLinkLocalUnicast() && !ip.isLinkLocalMulticast();
}

std::vector<std::string> guardDiscoveredNetsV4(const std::vector<net::IPNet>& lanNets) {
  return dedupeOverlapCIDRs(v4Networks(lanNets));
}

std::vector<std::string> adminGuardNetsV4(const std::vector<net::IPNet>& lanNets) {
  static const std::vector<std::string> kPrivate = {"10.0.0.0/8", "172.16.0.0/12",
                                                    "192.168.0.0/16"};
  std::vector<std::string> nets = v4Networks(lanNets);
  nets.insert(nets.end(), kPrivate.begin(), kPrivate.end());
  std::vector<std::string> out = dedupeOverlapCIDRs(nets);
  return out.empty() ? kPrivate : out;
}

}  // namespace zyt::firewall
