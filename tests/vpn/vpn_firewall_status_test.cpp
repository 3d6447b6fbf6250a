#include "vpn/vpn_firewall_status.h"

#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/process.h"
#include "platform/tools.h"
#include "support/netns.h"
#include "support/temp_root.h"
#include "vpn/vpn_firewall_rules.h"
#include "fake_host.h"
#include "platform/netaddr.h"

namespace zyt::vpn {
namespace {

net::IPNet net(const std::string& s) {
  net::CIDR c;
  EXPECT_FALSE(net::parseCIDR(s, c));
  return c.net;
}

VPNConfig wireguardOn() {
  VPNConfig v = defaultVPNConfig();
  v.wireguard.enabled = true;
  v.wireguard.listen_port = 51820;
  return v;
}

class LocalNets : public ::testing::Test {
 protected:
  FakeHost fake;
};

TEST_F(LocalNets, RuleZoneAndStoredSettingsWarnings) {
  VPNConfig v = wireguardOn();
  RuleFlags all;
  for (const auto& id : ovpnManagedRuleIDs()) all[id] = true;
  RuleFlags noListen = all;
  noListen.erase(kRuleWGListen);
  EXPECT_EQ(wgWarningFor(v.wireguard, noListen, noListen),
            "the firewall rule that accepts WireGuard handshakes has been removed — clients cannot reach "
            "UDP/51820 and the tunnel will never come up. Re-save the WireGuard settings to restore it.");
  RuleFlags dnsOff = all;
  dnsOff[kRuleDNS] = false;
  EXPECT_TRUE(wgWarningFor(v.wireguard, all, dnsOff).starts_with("peers can hand shake, but the rule that lets them use"));
  EXPECT_EQ(wgWarningFor(v.wireguard, all, all), "");
  EXPECT_EQ(wgWarningFor(defaultVPNConfig().wireguard, {}, {}), "");
  OVPNConfig o = defaultOVPNConfig();
  o.enabled = true;
  o.protocol = "tcp";
  o.port = 1194;
  EXPECT_NE(ovpnWarningFor(o, {}, {}).find("reach TCP/1194. Re-save"), std::string::npos);

  EXPECT_NE(vpnZoneBindingWarning(true, "wg0", "WireGuard", json::Slice<std::string>({"ovpns0"}))
                .find("does not contain wg0, so"),
            std::string::npos);
  EXPECT_EQ(vpnZoneBindingWarning(true, "wg0", "WireGuard", json::Slice<std::string>({"wg0"})), "");
  EXPECT_EQ(vpnZoneBindingWarning(false, "wg0", "WireGuard", {}), "");

  // The tunnel's own network is skipped once; an overlapping LAN is named.
  fake.set(&Host::ovpnLocalNetworks, [] { return std::vector<net::IPNet>{net("10.10.0.0/24"), net("10.10.0.0/16")}; });
  v.wireguard.address = "10.10.0.1/24";
  v.wireguard.listen_port = 443;
  EXPECT_EQ(wgConfigWarnings(v),
            "the stored listen port 443 is the admin web interface (HTTPS). It predates this check so the "
            "save was not refused, but nginx and wg-quick race for that bind and the appliance may fail to "
            "come up after a reboot — move WireGuard to a free port. the stored tunnel subnet 10.10.0.0/24 "
            "overlaps 10.10.0.0/16, a network already configured on this firewall — clients cannot reach "
            "the one network they connected for.");
  fake.set(&Host::ovpnLocalNetworks, [] { return std::vector<net::IPNet>{net("10.10.0.0/24"), net("192.168.1.0/24")}; });
  v.wireguard.listen_port = 51820;
  EXPECT_EQ(wgConfigWarnings(v), "");
  v.openvpn.enabled = true;
  v.openvpn.port = 51820;
  EXPECT_TRUE(wgConfigWarnings(v).starts_with("the stored listen port 51820 is also the OpenVPN port"));
}

class StatusHost : public LocalNets {
 protected:
  test::TempRoot root;
  bool inNetns = false;
  void SetUp() override {
    std::string why;
    inNetns = test::enterPrivateNetns(&why);
    if (!inNetns) GTEST_SKIP() << why;
    fake.set(&Host::ovpnLocalNetworks, [] { return std::vector<net::IPNet>{}; });
    root.write("/etc/zyt/interfaces.conf", "WAN_IFS=\"eth0\"\nVPN_IFS=\"wg0\"\n");
  }
  void writeSection(const std::string& rulesAndZones) {
    root.write("/etc/zyt/config.json", R"({"firewall":{"version":2,)" + rulesAndZones + "}}", 0640);
  }
};

TEST_F(StatusHost, DeletedListenRuleAndZoneMembers) {
  std::vector<firewall::FirewallRuleV2> rules = vpnFirewallRules(wireguardOn());
  rules.erase(rules.begin());
  writeSection(R"("rules":)" + json::marshal(rules) +
               R"(,"zones":[{"id":"z","name":"VPN","interfaces":null,"trust":"low"}])");
  const VPNFirewallBlock b = wgFirewallStatus(wireguardOn());
  EXPECT_FALSE(b.listen_rule_present);
  EXPECT_EQ(b.listen_rule_packets, 0u);
  EXPECT_TRUE(b.transit_rule_present && b.transit_rule_enabled);
  EXPECT_EQ(b.category, "wireguard");
  EXPECT_TRUE(b.warning.starts_with("the firewall rule that accepts WireGuard handshakes has been removed"));
  // No table loaded: the masquerade line is missing.
  EXPECT_TRUE(b.warning.ends_with("Click Restore firewall rules to load it."));
  const std::string text = json::marshal(b);
  EXPECT_NE(text.find(R"("vpn_zone_interfaces":[])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("nat_interfaces":["eth0"])"), std::string::npos) << text;

  writeSection(R"("rules":[])");
  VPNConfig off = defaultVPNConfig();
  const VPNFirewallBlock d = wgFirewallStatus(off);
  EXPECT_EQ(d.warning, "");
  EXPECT_NE(json::marshal(d).find(R"("vpn_zone_interfaces":null)"), std::string::npos);
}

TEST_F(StatusHost, KernelPacketsSummedPerManagedRule) {
  const std::string script =
      "table inet zyt_user {\n"
      "  chain input { type filter hook input priority 0; }\n"
      "  chain forward { type filter hook forward priority 0; }\n"
      "  chain output {\n    type filter hook output priority 0;\n"
      "    oifname \"lo\" icmp type echo-request counter comment \"rule_vpn_openvpn_transit part one\"\n"
      "    oifname \"lo\" icmp type echo-request counter comment \"rule_vpn_openvpn_transit\"\n"
      "    oifname \"lo\" counter comment \"rule_user_1\"\n  }\n}\n";
  auto load = tools::run("nft", {"-f", "-"}, {.combinedOutput = true, .stdinData = script});
  ASSERT_FALSE(load.error) << load.out;
  auto ping = runProcess({.argv = {"ping", "-c", "2", "-i", "0.2", "-W", "1", "127.0.0.1"},
                          .combinedOutput = true});
  ASSERT_FALSE(ping.error) << ping.out;
  const auto packets = vpnRulePackets();
  ASSERT_TRUE(packets.contains(kRuleTransit));
  EXPECT_EQ(packets.at(kRuleTransit), 4u);
  EXPECT_FALSE(packets.contains("rule_user_1"));
}

}  // namespace
}  // namespace zyt::vpn
