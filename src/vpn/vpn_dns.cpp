#include "vpn/vpn_dns.h"

#include <net/if.h>

#include <cerrno>
#include <map>
#include <set>

#include "platform/files.h"
#include "platform/written_files.h"
#include "model/restore_registry.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/netlink.h"
#include "model/vpn_config.h"
#include "model/openvpn_config.h"
#include "platform/outcome.h"
#include "platform/root.h"
#include "vpn/ovpn_checks.h"
#include "vpn/vpn_host.h"

namespace zyt::vpn {

namespace {

constexpr const char* kDropInDir = "/etc/unbound/unbound.conf.d";
constexpr mode_t kIncludeMode = 0644;

struct IncludeTexts {
  const char* path;
  const char* rejected;
  const char* removalBroke;
};

std::string wgInclude(const std::string& address, const std::string& network) {
  return "# Managed by zyt-api — do not edit by hand.\n"
         "# Lets the firewall's resolver answer WireGuard clients.\n"
         "server:\n"
         "    # wg0 does not exist yet when unbound starts at boot. Without ip-transparent\n"
         "    # unbound cannot bind an address that is not up yet and REFUSES TO START,\n"
         "    # which would take DNS down for the whole network — far worse than the VPN\n"
         "    # having no resolver.\n"
         "    ip-transparent: yes\n"
         "    interface: " + address + "\n"
         "    access-control: " + network + " allow\n";
}

std::string ovpnInclude(const std::string& address, const std::string& network) {
  return "# Managed by zyt-api — do not edit by hand.\n"
         "# Lets the firewall's resolver answer OpenVPN clients.\n"
         "server:\n"
         "    # ovpns0 does not exist when unbound starts at boot — openvpn creates it\n"
         "    # later. Without ip-transparent, unbound cannot bind an address that is not\n"
         "    # up yet and REFUSES TO START, which takes DNS down for the entire network.\n"
         "    # That is far worse than the VPN having no resolver, so this line is not\n"
         "    # optional.\n"
         "    ip-transparent: yes\n"
         "    interface: " + address + "\n"
         "    access-control: " + network + " allow\n";
}

// `content` is the include to write, or nothing for a disabled server. Not
// installDaemonFile: a removal is judged too, and the checker and the reload
// run through the host's runner in the resolver's fixed steps.
Error bringInLine(const IncludeTexts& t, const std::optional<std::string>& content) {
  const std::string path = sysPath(t.path);
  std::string old;
  const bool hadFile = !readFile(path, old);
  if (content) {
    if (auto err = mkdirAll(sysPath(kDropInDir), 0755)) return err;
    if (auto err = writeFile(path, *content, kIncludeMode)) return err;
    if (auto [ok, out] = unboundConfigValid(); !ok) {
      if (hadFile)
        (void)writeFile(path, old, kIncludeMode);
      else
        (void)removeFile(path);
      return errorf(fmt::runtime(t.rejected), out);
    }
    return reloadUnbound();
  }
  if (!hadFile) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
  if (auto [ok, out] = unboundConfigValid(); !ok) {
    (void)writeFile(path, old, kIncludeMode);
    return errorf(fmt::runtime(t.removalBroke), out);
  }
  return reloadUnbound();
}


// The value of the first "    key: value" line of an include; empty when none.
std::string includeValue(std::string_view text, std::string_view key) {
  const std::string head = "    " + std::string(key) + ": ";
  for (const std::string& line : text::split(text, "\n")) {
    if (line.starts_with(head)) return line.substr(head.size());
  }
  return {};
}

// The tunnel's server address and network the page stores, as both writers
// read them back from their include: an IPv4 network of /16 to /29 and the
// address the writer derives for it.
appliance::OwnerRefusal tunnelOfInclude(std::string_view text, bool openvpn, std::string& address,
                                        std::string& network) {
  address = includeValue(text, "interface");
  network = includeValue(text, "access-control");
  if (!network.ends_with(" allow")) return {0, "no access-control line as the writer writes it"};
  network.resize(network.size() - 6);
  net::CIDR c;
  if (net::parseCIDR(network, c) || !c.addr.is4() || c.net.str() != network) {
    return {0, "access-control " + text::quote(network) + " is not an IPv4 network as the writer writes it"};
  }
  if (c.net.ones < 16 || c.net.ones > 29) {
    return {0, "the tunnel prefix must be between /16 and /29, got /" + std::to_string(c.net.ones)};
  }
  std::string want = address, wantNet;
  if (openvpn) {
    if (Error e = ovpnServerAddress(network, want)) return {0, e.message()};
  } else if (Error e = wgAddrAndNet(address + "/" + std::to_string(c.net.ones), want, wantNet);
             e || wantNet != network) {
    return {0, "interface " + text::quote(address) + " is not an address of the tunnel " + network};
  }
  const auto ip = net::parseIP(address);
  if (!ip || want != address || !c.net.contains(*ip) || *ip == c.net.ip) {
    return {0, "interface " + text::quote(address) + " is not the server address of the tunnel " + network};
  }
  return {};
}

// A tunnel that changes must not overlap a network the machine already has,
// as the VPN pages check it: on every link but loopback and the tunnels'
// own, which hold the tunnels' networks once they are up.
appliance::OwnerRefusal tunnelClearOfHost(const std::string& network) {
  net::CIDR tunnel;
  if (net::parseCIDR(network, tunnel)) return {0, "access-control " + text::quote(network) + " is not a network"};
  const VPNConfig cfg = readVPNConfig();
  const std::set<std::string> own = {cfg.wireguard.interface, ovpnSafeDevice(fillOVPNDefaults(cfg.openvpn).device)};
  const auto links = kernelLinks();
  const auto addrs = kernelAddrs();
  if (!links || !addrs) return {};
  std::map<uint32_t, const KernelLink*> byIndex;
  for (const KernelLink& l : *links) byIndex[l.index] = &l;
  for (const auto& a : *addrs) {
    const auto l = byIndex.find(a.index);
    if (l == byIndex.end() || (l->second->flags & IFF_LOOPBACK) != 0 || own.count(l->second->name) != 0 ||
        !a.ip.is4()) {
      continue;
    }
    net::CIDR local;
    if (net::parseCIDR(a.ip.str() + "/" + std::to_string(a.prefix), local)) continue;
    if (netsOverlap(local.net, tunnel.net)) {
      return {0, "tunnel subnet " + network + " overlaps the network " + local.net.str() + " on " +
                     l->second->name + " that is already configured on this firewall"};
    }
  }
  return {};
}

// What a restore may bring back of either file: what these writers write
// for a tunnel the VPN pages would store.
[[maybe_unused]] const bool kIncludesDeclared = [] {
  declareWrittenFile(vpnUnboundConf, kIncludeMode);
  declareWrittenFile(ovpnUnboundConf, kIncludeMode);
  appliance::registerResolverFileForm(vpnUnboundConf, [] { return wgInclude("10.10.0.1", "10.10.0.0/24"); });
  appliance::registerResolverFileForm(ovpnUnboundConf, [] { return ovpnInclude("10.8.0.1", "10.8.0.0/24"); });
  for (const bool openvpn : {false, true}) {
    appliance::registerRestoreOwner(
        {.path = std::string(openvpn ? ovpnUnboundConf : vpnUnboundConf).substr(1),
         .owner = openvpn ? "the OpenVPN resolver access" : "the WireGuard resolver access",
         .take = [openvpn](std::string_view text, std::string& rendered) -> appliance::OwnerRefusal {
           std::string address, network;
           if (auto r = tunnelOfInclude(text, openvpn, address, network)) return r;
           rendered = openvpn ? ovpnInclude(address, network) : wgInclude(address, network);
           if (auto r = appliance::sameAsRendered(text, rendered, "the VPN resolver access")) return r;
           return tunnelClearOfHost(network);
         },
         .mode = kIncludeMode});
  }
  return true;
}();

}  // namespace

Error wgAddrAndNet(std::string_view cidr, std::string& address, std::string& network) {
  net::CIDR c;
  if (auto err = net::parseCIDR(cidr, c))
    return errorf("tunnel address {} is not CIDR: {}", text::quote(cidr), err.message());
  address = c.addr.str();
  network = c.net.str();
  return {};
}

std::pair<bool, std::string> unboundConfigValid() {
  WGResult r = host().wgRunner({.name = "unbound-checkconf", .args = {}});
  if (!r.error) return {true, {}};
  return {false, std::string(text::trimSpace(r.combined))};
}

Error reloadUnbound() {
  Steps steps;
  if (const WGResult r = host().wgRunner({.name = "unbound-control", .args = {"reload"}});
      steps.check("unbound-control reload", r.error, r.combined)) {
    return {};
  }
  // The unit's reload makes good a control channel that is down.
  if (const WGResult r = host().wgRunner({.name = "systemctl", .args = {"reload", "unbound"}});
      steps.check("systemctl reload unbound", r.error, r.combined)) {
    return {};
  }
  return wrapError("unbound did not reload", steps.error());
}

Error applyVPNDNS(const WGConfig& wg) {
  static const IncludeTexts t{vpnUnboundConf, "vpn resolver config rejected by unbound, reverted: {}",
                              "removing vpn resolver access broke unbound: {}"};
  std::optional<std::string> content;
  if (wg.enabled) {
    std::string address, network;
    if (auto err = wgAddrAndNet(wg.address, address, network)) return err;
    content = wgInclude(address, network);
  }
  return bringInLine(t, content);
}

Error applyOpenVPNDNS(const OVPNConfig& ovpn) {
  static const IncludeTexts t{
      ovpnUnboundConf, "the OpenVPN resolver config was rejected by unbound and has been reverted: {}",
      "removing the OpenVPN resolver access broke unbound: {}"};
  std::optional<std::string> content;
  if (ovpn.enabled) {
    std::string address;
    if (auto err = ovpnServerAddress(ovpn.tunnel_net, address)) return err;
    content = ovpnInclude(address, std::string(text::trimSpace(ovpn.tunnel_net)));
  }
  return bringInLine(t, content);
}

}  // namespace zyt::vpn
