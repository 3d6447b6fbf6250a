#pragma once
// The "firewall" block of the VPN status views: whether the managed rules
// are there and enabled, their kernel packet counts, the vpn zone's members,
// the outbound NAT, and one warning naming the first problem found.
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json.h"
#include "vpn/wireguard.h"

namespace zyt::vpn {

struct VPNFirewallBlock {
  bool listen_rule_present = false;
  bool listen_rule_enabled = false;
  uint64_t listen_rule_packets = 0;
  bool transit_rule_present = false;
  bool transit_rule_enabled = false;
  uint64_t transit_rule_packets = 0;
  bool dns_rule_present = false;
  bool dns_rule_enabled = false;
  uint64_t dns_rule_packets = 0;
  bool icmp_rule_present = false;
  bool icmp_rule_enabled = false;
  uint64_t icmp_rule_packets = 0;
  std::string category;
  std::string warning;
  json::Slice<std::string> vpn_zone_interfaces;  // null without a zone named vpn
  bool nat_present = false;
  uint64_t nat_packets = 0;
  json::Slice<std::string> nat_interfaces;

  static constexpr std::string_view jsonName = "vpnFirewallBlock";
  static constexpr auto jsonFields() {
    using json::field;
    using B = VPNFirewallBlock;
    return json::Fields{field("listen_rule_present", &B::listen_rule_present),
                      field("listen_rule_enabled", &B::listen_rule_enabled),
                      field("listen_rule_packets", &B::listen_rule_packets),
                      field("transit_rule_present", &B::transit_rule_present),
                      field("transit_rule_enabled", &B::transit_rule_enabled),
                      field("transit_rule_packets", &B::transit_rule_packets),
                      field("dns_rule_present", &B::dns_rule_present),
                      field("dns_rule_enabled", &B::dns_rule_enabled),
                      field("dns_rule_packets", &B::dns_rule_packets),
                      field("icmp_rule_present", &B::icmp_rule_present),
                      field("icmp_rule_enabled", &B::icmp_rule_enabled),
                      field("icmp_rule_packets", &B::icmp_rule_packets),
                      field("category", &B::category),
                      field("warning", &B::warning),
                      field("vpn_zone_interfaces", &B::vpn_zone_interfaces),
                      field("nat_present", &B::nat_present),
                      field("nat_packets", &B::nat_packets),
                      field("nat_interfaces", &B::nat_interfaces)};
  }
};

VPNFirewallBlock ovpnFirewallStatus(const OVPNConfig& ovpn);
VPNFirewallBlock wgFirewallStatus(const VPNConfig& vpn);

// Managed rule id → packets, summed over its kernel rules; empty when the
// chains cannot be listed or read.
std::map<std::string, uint64_t> vpnRulePackets();

using RuleFlags = std::map<std::string, bool>;
std::string ovpnWarningFor(const OVPNConfig& ovpn, const RuleFlags& present, const RuleFlags& enabled);
std::string wgWarningFor(const WGConfig& wg, const RuleFlags& present, const RuleFlags& enabled);

std::string vpnZoneBindingWarning(bool serverEnabled, const std::string& device,
                                  const std::string& product,
                                  const json::Slice<std::string>& zoneInterfaces);

// Stored WireGuard settings that the save checks would refuse today.
std::string wgConfigWarnings(const VPNConfig& vpn);

std::string vpnNATWarning(bool serverEnabled, bool loaded, const std::vector<std::string>& egress);

}  // namespace zyt::vpn

ZYT_JSON_EXTERN(zyt::vpn::VPNFirewallBlock);
