#pragma once
// The firewall rules the VPN servers manage (five fixed ids in the ordinary
// rule list) and the built-in vpn zone. Every save of either server's
// settings merges the wanted rules into the stored list, keeping what the
// administrator chose: the enabled flag and position of each managed rule
// and edits of the three rules both servers share.
#include <string>
#include <vector>

#include "model/firewall_v2.h"
#include "objects/effective_roles.h"
#include "platform/error.h"
#include "vpn/wireguard.h"

namespace zyt::vpn {

inline constexpr const char* kRuleOVPNListen = "rule_vpn_openvpn_listen";
inline constexpr const char* kRuleWGListen = "rule_vpn_wireguard_listen";
inline constexpr const char* kRuleTransit = "rule_vpn_openvpn_transit";
inline constexpr const char* kRuleDNS = "rule_vpn_openvpn_dns";
inline constexpr const char* kRuleICMP = "rule_vpn_icmp_gateway";

const std::vector<std::string>& ovpnManagedRuleIDs();
const std::vector<std::string>& vpnSharedRuleIDs();
bool isManagedRuleID(const std::string& id);

// The wanted managed rules, in their fixed order; none with both servers off.
std::vector<firewall::FirewallRuleV2> vpnFirewallRules(const VPNConfig& vpn);

// The rule without the fields the administrator's choices live in, encoded:
// two rules with equal bodies differ only in those.
std::string vpnRuleBody(const firewall::FirewallRuleV2& rule);

std::vector<firewall::FirewallRuleV2> vpnReconcileRules(
    const std::vector<firewall::FirewallRuleV2>& stored, const VPNConfig& vpn);

// Sets the built-in vpn zone's interfaces to the vpn-role interfaces.
bool ovpnReconcileZones(firewall::FirewallConfigV2& section, const objects::RoleMap& roles);

bool sameManagedRules(const std::vector<firewall::FirewallRuleV2>& stored,
                      const std::vector<firewall::FirewallRuleV2>& wanted);

struct VPNReconciled {
  firewall::FirewallConfigV2 section;
  bool changed = false;
};
VPNReconciled vpnReconcileConfig(const firewall::FirewallConfigV2& section, const VPNConfig& vpn,
                                 const objects::RoleMap& roles);

struct VPNRulesResult {
  bool changed = false;  // the firewall section was written
  Error error;           // reading or writing the section failed; nothing written
};
// Reconciles the stored firewall section with the VPN settings and the
// current interface roles, writing it only when something changed. A stored
// section that cannot be decoded is an error and is left as it is.
VPNRulesResult ensureVPNFirewallRules(const VPNConfig& vpn);

// The wanted ids the stored list lacks (the rules a reconcile creates anew).
std::vector<std::string> vpnRecreatedRuleIDs(const std::vector<firewall::FirewallRuleV2>& stored,
                                             const VPNConfig& vpn);
std::string vpnRestoredRuleWarning(bool alreadyEnabled, const std::vector<std::string>& ids);

}  // namespace zyt::vpn
