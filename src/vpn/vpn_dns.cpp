#include "vpn/vpn_dns.h"

#include <cerrno>

#include "platform/files.h"
#include "platform/written_files.h"
#include "model/restore_registry.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/root.h"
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
    reloadUnbound();
    return {};
  }
  if (!hadFile) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
  if (auto [ok, out] = unboundConfigValid(); !ok) {
    (void)writeFile(path, old, kIncludeMode);
    return errorf(fmt::runtime(t.removalBroke), out);
  }
  reloadUnbound();
  return {};
}


// What a restore may bring back of either file: the directives these writers produce.
[[maybe_unused]] const bool kIncludesDeclared = [] {
  declareWrittenFile(vpnUnboundConf, kIncludeMode);
  declareWrittenFile(ovpnUnboundConf, kIncludeMode);
  appliance::registerResolverFileForm(vpnUnboundConf, [] { return wgInclude("10.10.0.1", "10.10.0.0/24"); });
  appliance::registerResolverFileForm(ovpnUnboundConf, [] { return ovpnInclude("10.8.0.1", "10.8.0.0/24"); });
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

void reloadUnbound() {
  if (!host().wgRunner({.name = "unbound-control", .args = {"reload"}}).error) return;
  (void)host().wgRunner({.name = "systemctl", .args = {"reload", "unbound"}});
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
