#include "vpn/vpn_firewall_rules.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/core.h>

#include "firewall/anti_lockout.h"
#include "model/config_store.h"
#include "objects/zones.h"
#include "platform/text.h"
#include "platform/json.h"
#include "platform/log.h"

namespace zyt::vpn {

using firewall::FirewallConfigV2;
using firewall::FirewallRuleV2;

const std::vector<std::string>& ovpnManagedRuleIDs() {
  static const std::vector<std::string> ids = {kRuleOVPNListen, kRuleWGListen, kRuleTransit,
                                               kRuleDNS, kRuleICMP};
  return ids;
}

const std::vector<std::string>& vpnSharedRuleIDs() {
  static const std::vector<std::string> ids = {kRuleTransit, kRuleDNS, kRuleICMP};
  return ids;
}

bool isManagedRuleID(const std::string& id) {
  const auto& ids = ovpnManagedRuleIDs();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

namespace {

bool isShared(const std::string& id) {
  const auto& ids = vpnSharedRuleIDs();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

FirewallRuleV2 managedRule(std::string id, int64_t position, std::vector<std::string> categories,
                           std::string direction, std::string ipVersion, std::string protocol) {
  FirewallRuleV2 r;
  r.id = std::move(id);
  r.enabled = true;
  r.position = position;
  r.categories = std::move(categories);
  r.action = "pass";
  r.quick = true;
  r.direction = std::move(direction);
  r.ip_version = std::move(ipVersion);
  r.protocol = std::move(protocol);
  r.source.kind = "any";
  r.destination.kind = "this_firewall";
  return r;
}

firewall::PortSpec singlePort(int64_t port) {
  firewall::PortSpec p;
  p.kind = "single";
  p.port = port;
  return p;
}

// A port match with nothing in it matches like none at all; the file may
// hold either, and the body must not tell them apart.
void normalisePort(std::optional<firewall::PortSpec>& p) {
  if (p && p->kind.empty() && p->port == 0 && p->from == 0 && p->to == 0 && p->name.empty())
    p.reset();
}

const char* kTransitDescription =
    "VPN — allow traffic from connected VPN clients to reach the network. Scoped to the built-in VPN "
    "zone, so it covers EVERY tunnel interface in that zone — OpenVPN's and WireGuard's alike. It is "
    "present whenever either VPN is enabled and is removed only when both are off. Narrow or disable "
    "this to restrict what VPN users can reach.";
const char* kDNSDescription =
    "VPN — let connected clients use this firewall's resolver. Covers every tunnel in the built-in "
    "VPN zone, OpenVPN's and WireGuard's, and is present whenever either VPN is enabled.";
const char* kICMPDescription =
    "VPN — let connected clients ping THIS FIREWALL. Without it the first diagnostic an admin runs, "
    "pinging the VPN gateway, fails on a tunnel that is working perfectly. Scoped to the built-in VPN "
    "zone, so it covers OpenVPN's tunnel and WireGuard's alike: echo requests only, from that zone "
    "only, to an address on this firewall — which is EVERY local address, the LAN and WAN ones "
    "included, not only the tunnel gateway. It is deliberately the LAST rule in the chain, so any "
    "rule of your own that decides the question wins over it. Disable or delete it to stop answering "
    "pings from VPN clients — nothing else depends on it.";

std::string joinComma(const std::vector<std::string>& v) { return text::join(v, ","); }

}  // namespace

std::vector<FirewallRuleV2> vpnFirewallRules(const VPNConfig& vpn) {
  const bool ovpn = vpn.openvpn.enabled;
  const bool wg = vpn.wireguard.enabled;
  std::vector<FirewallRuleV2> out;
  if (ovpn) {
    const std::string proto = vpn.openvpn.protocol == "tcp" ? "tcp" : "udp";
    FirewallRuleV2 r = managedRule(kRuleOVPNListen, 1, {"system", "vpn", "openvpn"}, "in", "both",
                                   proto);
    r.destination_port = singlePort(vpn.openvpn.port);
    r.description = fmt::format(
        "OpenVPN — accept client connections on {}/{}. Auto-managed by the OpenVPN page; it is "
        "removed when the VPN is disabled.",
        text::toUpper(proto), vpn.openvpn.port);
    out.push_back(std::move(r));
  }
  if (wg) {
    FirewallRuleV2 r = managedRule(kRuleWGListen, 1, {"system", "vpn", "wireguard"}, "in", "both",
                                   "udp");
    r.destination_port = singlePort(vpn.wireguard.listen_port);
    r.description = fmt::format(
        "WireGuard — accept client handshakes on UDP/{}. Auto-managed by the WireGuard page; it is "
        "removed when WireGuard is disabled.",
        vpn.wireguard.listen_port);
    out.push_back(std::move(r));
  }
  if (!ovpn && !wg) return out;

  std::vector<std::string> shared = {"system", "vpn"};
  if (ovpn) shared.push_back("openvpn");
  if (wg) shared.push_back("wireguard");

  FirewallRuleV2 transit = managedRule(kRuleTransit, 2, shared, "both", "both", "any");
  transit.source_zones = {"vpn"};
  transit.destination.kind = "any";
  transit.description = kTransitDescription;
  out.push_back(std::move(transit));

  FirewallRuleV2 dns = managedRule(kRuleDNS, 3, shared, "in", "both", "tcp/udp");
  dns.source_zones = {"vpn"};
  dns.destination_port = singlePort(53);
  dns.description = kDNSDescription;
  out.push_back(std::move(dns));

  FirewallRuleV2 icmp = managedRule(kRuleICMP, 1000000, shared, "in", "ipv4", "icmp");
  icmp.source_zones = {"vpn"};
  icmp.icmp_types = {"echo-request"};
  icmp.description = kICMPDescription;
  out.push_back(std::move(icmp));
  return out;
}

std::string vpnRuleBody(const FirewallRuleV2& rule) {
  FirewallRuleV2 r = rule;
  r.enabled = false;
  r.position = 0;
  r.categories.clear();
  r.description.clear();
  normalisePort(r.source_port);
  normalisePort(r.destination_port);
  return json::marshal(r);
}

std::vector<FirewallRuleV2> vpnReconcileRules(const std::vector<FirewallRuleV2>& stored,
                                              const VPNConfig& vpn) {
  std::vector<FirewallRuleV2> wanted = vpnFirewallRules(vpn);
  std::map<std::string, const FirewallRuleV2*> byId;
  for (const auto& r : stored)
    if (isManagedRuleID(r.id)) byId[r.id] = &r;

  for (auto& w : wanted) {
    auto it = byId.find(w.id);
    if (it == byId.end()) continue;
    const FirewallRuleV2& s = *it->second;
    std::vector<std::string> categories = w.categories;
    if (isShared(w.id) && vpnRuleBody(s) != vpnRuleBody(w)) w = s;
    w.categories = std::move(categories);
    w.enabled = s.enabled;
    w.position = s.position;
  }

  std::vector<FirewallRuleV2> kept;
  for (const auto& r : stored)
    if (!isManagedRuleID(r.id)) kept.push_back(r);
  const size_t split = firewall::afterAntiLockoutRules(kept);  // kept rules before the managed

  std::vector<FirewallRuleV2> out;
  out.reserve(kept.size() + wanted.size());
  out.insert(out.end(), kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(split));
  out.insert(out.end(), wanted.begin(), wanted.end());
  out.insert(out.end(), kept.begin() + static_cast<std::ptrdiff_t>(split), kept.end());
  return out;
}

bool ovpnReconcileZones(FirewallConfigV2& section, const objects::RoleMap& roles) {
  std::vector<std::string> want;
  for (const auto& [name, role] : roles)
    if (role == "vpn") want.push_back(name);
  std::sort(want.begin(), want.end());
  bool changed = false;
  for (auto& z : section.zones) {
    if (!z.builtin || !text::equalFold(z.name, "vpn")) continue;
    if (objects::sameStringSet(z.interfaces, want)) continue;
    logf("vpn: vpn zone interfaces {} -> {} (from interface roles)", text::list(z.interfaces),
         text::list(want));
    z.interfaces = json::Slice<std::string>(want);
    changed = true;
  }
  return changed;
}

bool sameManagedRules(const std::vector<FirewallRuleV2>& stored,
                      const std::vector<FirewallRuleV2>& wanted) {
  std::map<std::string, const FirewallRuleV2*> byId;
  for (const auto& r : stored)
    if (isManagedRuleID(r.id)) byId[r.id] = &r;
  if (byId.size() != wanted.size()) return false;
  for (const auto& w : wanted) {
    auto it = byId.find(w.id);
    if (it == byId.end()) return false;
    const FirewallRuleV2& s = *it->second;
    if (s.action != w.action || s.protocol != w.protocol || s.direction != w.direction ||
        s.description != w.description || s.enabled != w.enabled ||
        s.destination.kind != w.destination.kind ||
        joinComma(s.source_zones) != joinComma(w.source_zones) ||
        joinComma(s.categories) != joinComma(w.categories))
      return false;
    if (s.destination_port.has_value() != w.destination_port.has_value()) return false;
    if (s.destination_port && (s.destination_port->kind != w.destination_port->kind ||
                               s.destination_port->port != w.destination_port->port))
      return false;
  }
  return true;
}

VPNReconciled vpnReconcileConfig(const FirewallConfigV2& section, const VPNConfig& vpn,
                                 const objects::RoleMap& roles) {
  VPNReconciled out{section, false};
  const bool zonesChanged = ovpnReconcileZones(out.section, roles);
  std::vector<FirewallRuleV2> merged = vpnReconcileRules(section.rules, vpn);

  bool sameOrder = merged.size() == section.rules.size();
  for (size_t i = 0; sameOrder && i < merged.size(); ++i)
    sameOrder = merged[i].id == section.rules[i].id;
  std::vector<FirewallRuleV2> managed;
  for (const auto& r : merged)
    if (isManagedRuleID(r.id)) managed.push_back(r);
  if (!zonesChanged && sameOrder && sameManagedRules(section.rules, managed)) return out;

  out.section.rules = json::Slice<FirewallRuleV2>(std::move(merged));
  out.changed = true;
  return out;
}

VPNRulesResult ensureVPNFirewallRules(const VPNConfig& vpn) {
  const objects::RoleMap roles = objects::effectiveIfaceRoles();
  auto r = firewall::updateFirewallConfig([&](FirewallConfigV2& section) {
    VPNReconciled rec = vpnReconcileConfig(section, vpn, roles);
    if (!rec.changed) return config::unchanged();
    section = std::move(rec.section);
    return config::write();
  });
  return {r.wrote(), r.error};
}

std::vector<std::string> vpnRecreatedRuleIDs(const std::vector<FirewallRuleV2>& stored,
                                             const VPNConfig& vpn) {
  std::set<std::string> have;
  for (const auto& r : stored) have.insert(r.id);
  std::vector<std::string> out;
  for (const auto& w : vpnFirewallRules(vpn))
    if (!have.contains(w.id)) out.push_back(w.id);
  return out;
}

std::string vpnRestoredRuleWarning(bool alreadyEnabled, const std::vector<std::string>& ids) {
  if (!alreadyEnabled || ids.empty()) return "";
  return fmt::format(
      "this save put back {} auto-managed firewall rule(s) that had been deleted ({}). Deleting a "
      "managed rule does not keep it away while the VPN is enabled — the next settings save "
      "recreates it. To keep one out of force, DISABLE it on the Rules page instead: that choice is "
      "carried forward on every save.",
      ids.size(), text::join(ids, ", "));
}

}  // namespace zyt::vpn
