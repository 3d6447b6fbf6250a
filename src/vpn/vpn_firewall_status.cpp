#include "vpn/vpn_firewall_status.h"

#include <algorithm>

#include <fmt/core.h>

#include "diagnostics/kernel_stats.h"
#include "model/config_store.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "vpn/vpn_firewall_rules.h"
#include "vpn/vpn_host.h"
#include "vpn/vpn_nat.h"
#include "platform/json_codec.h"

namespace zyt::vpn {

namespace {

struct RuleState {
  RuleFlags present;
  RuleFlags enabled;
};

RuleState vpnRuleState(const firewall::FirewallConfigV2& section) {
  RuleState st;
  for (const auto& r : section.rules) {
    if (!isManagedRuleID(r.id)) continue;
    st.present[r.id] = true;
    st.enabled[r.id] = r.enabled;
  }
  return st;
}

bool flag(const RuleFlags& m, const std::string& id) {
  auto it = m.find(id);
  return it != m.end() && it->second;
}

json::Slice<std::string> ovpnVPNZoneInterfaces(const firewall::FirewallConfigV2& section) {
  for (const auto& z : section.zones) {
    if (!text::equalFold(z.name, "vpn")) continue;
    json::Slice<std::string> out = z.interfaces;
    out.markNonNil();
    return out;
  }
  return {};
}

void joinNonEmpty(std::string& into, const std::string& part) {
  if (part.empty()) return;
  if (!into.empty()) into += ' ';
  into += part;
}

VPNFirewallBlock buildBlock(bool enabled, const std::string& listenId, const std::string& category,
                            const firewall::FirewallConfigV2& section, const std::string& ruleWarning,
                            const std::string& device, const std::string& product,
                            const std::string& configWarnings, const VPNConfig& natSection) {
  VPNFirewallBlock b;
  const RuleState st = vpnRuleState(section);
  std::map<std::string, uint64_t> packets;
  if (enabled) packets = vpnRulePackets();
  auto count = [&](const std::string& id) {
    auto it = packets.find(id);
    return it == packets.end() ? uint64_t{0} : it->second;
  };
  b.listen_rule_present = flag(st.present, listenId);
  b.listen_rule_enabled = flag(st.enabled, listenId);
  b.listen_rule_packets = count(listenId);
  b.transit_rule_present = flag(st.present, kRuleTransit);
  b.transit_rule_enabled = flag(st.enabled, kRuleTransit);
  b.transit_rule_packets = count(kRuleTransit);
  b.dns_rule_present = flag(st.present, kRuleDNS);
  b.dns_rule_enabled = flag(st.enabled, kRuleDNS);
  b.dns_rule_packets = count(kRuleDNS);
  b.icmp_rule_present = flag(st.present, kRuleICMP);
  b.icmp_rule_enabled = flag(st.enabled, kRuleICMP);
  b.icmp_rule_packets = count(kRuleICMP);
  b.category = category;
  b.vpn_zone_interfaces = ovpnVPNZoneInterfaces(section);

  const VPNNATStatus nat = vpnNATStatus(natSection);
  b.nat_present = nat.loaded;
  b.nat_packets = nat.packets;
  b.nat_interfaces = json::Slice<std::string>(nat.interfaces);

  std::string w = ruleWarning;
  if (w.empty()) w = vpnZoneBindingWarning(enabled, device, product, b.vpn_zone_interfaces);
  joinNonEmpty(w, configWarnings);
  joinNonEmpty(w, vpnNATWarning(enabled, nat.loaded, nat.interfaces));
  b.warning = w;
  return b;
}

}  // namespace

std::map<std::string, uint64_t> vpnRulePackets() {
  std::map<std::string, uint64_t> out;
  const auto listing = diagnostics::vpnRulePacketSource();
  if (listing.error) return out;
  const auto stats = diagnostics::collectKernelRuleStats(listing.documents);
  if (stats.error) return out;
  for (const auto& s : stats.stats)
    if (isManagedRuleID(s.RuleID)) out[s.RuleID] += s.Packets;
  return out;
}

std::string ovpnWarningFor(const OVPNConfig& ovpn, const RuleFlags& present, const RuleFlags& enabled) {
  if (!ovpn.enabled) return "";
  const std::string proto = text::toUpper(ovpn.protocol);
  if (!flag(present, kRuleOVPNListen))
    return fmt::format(
        "the firewall rule that accepts OpenVPN connections has been removed — clients cannot reach "
        "{}/{}. Re-save the OpenVPN settings to restore it.",
        proto, ovpn.port);
  if (!flag(enabled, kRuleOVPNListen))
    return fmt::format(
        "the firewall rule that accepts OpenVPN connections is disabled — clients cannot reach {}/{}.",
        proto, ovpn.port);
  if (!flag(present, kRuleTransit) || !flag(enabled, kRuleTransit))
    return "clients can connect, but the rule that lets their traffic reach the network is missing or "
           "disabled — the tunnel will come up and then carry nothing.";
  if (!flag(present, kRuleDNS) || !flag(enabled, kRuleDNS))
    return "clients can connect, but the rule that lets them use this firewall's resolver is missing "
           "or disabled — a full-tunnel client will resolve nothing.";
  return "";
}

std::string wgWarningFor(const WGConfig& wg, const RuleFlags& present, const RuleFlags& enabled) {
  if (!wg.enabled) return "";
  if (!flag(present, kRuleWGListen))
    return fmt::format(
        "the firewall rule that accepts WireGuard handshakes has been removed — clients cannot reach "
        "UDP/{} and the tunnel will never come up. Re-save the WireGuard settings to restore it.",
        wg.listen_port);
  if (!flag(enabled, kRuleWGListen))
    return fmt::format(
        "the firewall rule that accepts WireGuard handshakes is disabled — clients cannot reach UDP/{} "
        "and the tunnel will never come up.",
        wg.listen_port);
  if (!flag(present, kRuleTransit) || !flag(enabled, kRuleTransit))
    return "peers can hand shake, but the rule that lets their traffic reach the network is missing or "
           "disabled — the tunnel will come up and then carry nothing.";
  if (!flag(present, kRuleDNS) || !flag(enabled, kRuleDNS))
    return "peers can hand shake, but the rule that lets them use this firewall's resolver is missing "
           "or disabled — a full-tunnel client will resolve nothing.";
  return "";
}

std::string vpnZoneBindingWarning(bool serverEnabled, const std::string& device,
                                  const std::string& product,
                                  const json::Slice<std::string>& zoneInterfaces) {
  if (!serverEnabled || device.empty()) return "";
  if (std::find(zoneInterfaces.begin(), zoneInterfaces.end(), device) != zoneInterfaces.end())
    return "";
  return fmt::format(
      "the VPN firewall zone does not contain {}, so the rules that let VPN client traffic reach the "
      "network and use the resolver are bound to the wrong interface — clients will connect and then "
      "carry no traffic. Re-save the {} settings to rebind them.",
      device, product);
}

std::string wgConfigWarnings(const VPNConfig& vpn) {
  const WGConfig& wg = vpn.wireguard;
  if (!wg.enabled) return "";
  std::string out;
  const std::string holder = ovpnReservedPortHolder(wg.listen_port);
  if (!holder.empty())
    joinNonEmpty(out, fmt::format(
                          "the stored listen port {} is {}. It predates this check so the save was not "
                          "refused, but nginx and wg-quick race for that bind and the appliance may fail "
                          "to come up after a reboot — move WireGuard to a free port.",
                          wg.listen_port, holder));
  if (vpn.openvpn.enabled && vpn.openvpn.port == wg.listen_port)
    joinNonEmpty(out, fmt::format("the stored listen port {} is also the OpenVPN port — one of the two "
                                  "VPNs will silently fail to bind.",
                                  wg.listen_port));
  net::CIDR tunnel;
  if (!net::parseCIDR(text::trimSpace(wg.address), tunnel)) {
    const std::string own = tunnel.net.str();
    bool skipped = false;
    for (const auto& n : host().ovpnLocalNetworks ? host().ovpnLocalNetworks() : std::vector<net::IPNet>{}) {
      if (!skipped && n.str() == own) {
        skipped = true;
        continue;
      }
      if (netsOverlap(n, tunnel.net)) {
        joinNonEmpty(out, fmt::format("the stored tunnel subnet {} overlaps {}, a network already "
                                      "configured on this firewall — clients cannot reach the one "
                                      "network they connected for.",
                                      own, n.str()));
        break;
      }
    }
  }
  return out;
}

std::string vpnNATWarning(bool serverEnabled, bool loaded, const std::vector<std::string>& egress) {
  if (!serverEnabled) return "";
  if (egress.empty())
    return "No WAN interface is known — no NIC has the WAN role and there is no default route — so VPN "
           "clients' internet traffic cannot be translated to a public address. A full-tunnel client "
           "connects and then reaches nothing outside this network. Assign the WAN role on the "
           "Interfaces page.";
  if (!loaded)
    return "Outbound NAT for VPN clients is not loaded, so a full-tunnel client connects and then loses "
           "the internet. Click Restore firewall rules to load it.";
  return "";
}

VPNFirewallBlock ovpnFirewallStatus(const OVPNConfig& ovpn) {
  const auto section = firewall::readFirewallConfigV2();
  const RuleState st = vpnRuleState(section);
  VPNConfig natSection = readVPNConfig();
  natSection.openvpn = ovpn;
  return buildBlock(ovpn.enabled, kRuleOVPNListen, "openvpn", section,
                    ovpnWarningFor(ovpn, st.present, st.enabled), ovpn.device, "OpenVPN", "",
                    natSection);
}

VPNFirewallBlock wgFirewallStatus(const VPNConfig& vpn) {
  const auto section = firewall::readFirewallConfigV2();
  const RuleState st = vpnRuleState(section);
  const WGConfig& wg = vpn.wireguard;
  return buildBlock(wg.enabled, kRuleWGListen, "wireguard", section,
                    wgWarningFor(wg, st.present, st.enabled), std::string(text::trimSpace(wg.interface)),
                    "WireGuard", wgConfigWarnings(vpn), vpn);
}

}  // namespace zyt::vpn

ZYT_JSON_INSTANTIATE(zyt::vpn::VPNFirewallBlock);
