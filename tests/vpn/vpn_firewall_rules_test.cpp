#include "vpn/vpn_firewall_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/json.h"
#include "support/temp_root.h"
#include "model/config_store.h"

namespace zyt::vpn {
namespace {

using firewall::FirewallConfigV2;
using firewall::FirewallRuleV2;

VPNConfig wgOn(int64_t port = 51820) {
  VPNConfig v = defaultVPNConfig();
  v.wireguard.enabled = true;
  v.wireguard.listen_port = port;
  return v;
}

std::vector<std::string> idsOf(const std::vector<FirewallRuleV2>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.id);
  return out;
}

const FirewallRuleV2& byId(const std::vector<FirewallRuleV2>& rules, const std::string& id) {
  for (const auto& r : rules)
    if (r.id == id) return r;
  throw std::runtime_error("no rule " + id);
}

FirewallRuleV2 plain(std::string id) {
  FirewallRuleV2 r;
  r.id = std::move(id);
  r.enabled = true;
  r.action = "pass";
  return r;
}

TEST(VPNFirewallRules, WantedRulesFollowTheServers) {
  auto wg = vpnFirewallRules(wgOn());
  EXPECT_EQ(idsOf(wg), (std::vector<std::string>{kRuleWGListen, kRuleTransit, kRuleDNS, kRuleICMP}));
  EXPECT_EQ(wg[0].protocol, "udp");
  EXPECT_EQ(wg[0].destination_port->port, 51820);
  EXPECT_EQ(wg[1].categories, (std::vector<std::string>{"system", "vpn", "wireguard"}));
  EXPECT_EQ(wg[3].position, 1000000);

  VPNConfig both = wgOn();
  both.openvpn.enabled = true;
  both.openvpn.protocol = "tcp";
  both.openvpn.port = 1194;
  auto b = vpnFirewallRules(both);
  EXPECT_EQ(b[0].protocol, "tcp");
  EXPECT_NE(b[0].description.find("on TCP/1194."), std::string::npos);
  EXPECT_EQ(b[2].categories, (std::vector<std::string>{"system", "vpn", "openvpn", "wireguard"}));
  both.openvpn.protocol = "udp6";
  EXPECT_EQ(vpnFirewallRules(both)[0].protocol, "udp");

  EXPECT_TRUE(vpnFirewallRules(defaultVPNConfig()).empty());
}

TEST(VPNFirewallRules, MergePlacesAfterAntiLockoutAndKeepsChoices) {
  std::vector<FirewallRuleV2> stored = {plain("rule_anti_lockout"), plain("rule_anti_lockout_ui"),
                                        plain("A"), plain("B")};
  auto merged = vpnReconcileRules(stored, wgOn());
  EXPECT_EQ(idsOf(merged), (std::vector<std::string>{"rule_anti_lockout", "rule_anti_lockout_ui",
                                                      kRuleWGListen, kRuleTransit, kRuleDNS,
                                                      kRuleICMP, "A", "B"}));
  EXPECT_EQ(idsOf(vpnReconcileRules({plain("A")}, wgOn())).front(), kRuleWGListen);

  // Disabled and moved; the port follows the settings all the same.
  merged[2].enabled = false;
  merged[2].position = 7;
  // Narrowed transit kept; a description-only edit of the DNS rule reverted.
  merged[3].destination.kind = "network";
  merged[3].destination.value = "192.168.1.0/24";
  merged[3].description = "mine";
  merged[4].description = "mine too";
  auto again = vpnReconcileRules(merged, wgOn(51999));
  const auto& listen = byId(again, kRuleWGListen);
  EXPECT_FALSE(listen.enabled);
  EXPECT_EQ(listen.position, 7);
  EXPECT_EQ(listen.destination_port->port, 51999);
  EXPECT_EQ(byId(again, kRuleTransit).destination.value, "192.168.1.0/24");
  EXPECT_EQ(byId(again, kRuleTransit).description, "mine");
  EXPECT_EQ(byId(again, kRuleDNS).description, vpnFirewallRules(wgOn())[2].description);

  EXPECT_EQ(idsOf(vpnReconcileRules(again, defaultVPNConfig())),
            (std::vector<std::string>{"rule_anti_lockout", "rule_anti_lockout_ui", "A", "B"}));
}

TEST(VPNFirewallRules, StoredAndFreshRulesShareABody) {
  // The file form of a fresh rule, with the empty values a writer may leave.
  const FirewallRuleV2 fresh = vpnFirewallRules(wgOn())[1];
  std::string text = json::marshal(fresh);
  text.insert(text.size() - 1, ",\"destination_zones\":null,\"interfaces\":[],\"source_port\":{}");
  FirewallRuleV2 decoded;
  ASSERT_FALSE(json::unmarshal(text, decoded));
  decoded.description = "edited";
  EXPECT_EQ(vpnRuleBody(decoded), vpnRuleBody(fresh));
  auto merged = vpnReconcileRules({decoded}, wgOn());
  EXPECT_EQ(byId(merged, kRuleTransit).description, fresh.description);
}

TEST(VPNFirewallRules, VPNZoneFollowsRoles) {
  FirewallConfigV2 s;
  objects::Zone vpnZone{.id = "zone_builtin_vpn", .name = "vpn", .builtin = true};
  objects::Zone mine{.id = "zone_1", .name = "VPN"};
  s.zones = json::Slice<objects::Zone>({vpnZone, mine});
  objects::RoleMap roles = {{"wg0", "vpn"}, {"ovpns0", "vpn"}, {"eth0", "wan"}};
  EXPECT_TRUE(ovpnReconcileZones(s, roles));
  EXPECT_EQ(std::vector<std::string>(s.zones[0].interfaces), (std::vector<std::string>{"ovpns0", "wg0"}));
  EXPECT_TRUE(s.zones[1].interfaces.empty());
  s.zones[0].interfaces = json::Slice<std::string>({"wg0", "ovpns0"});
  EXPECT_FALSE(ovpnReconcileZones(s, roles));
}

class VPNFirewallRulesFile : public ::testing::Test {
 protected:
  test::TempRoot root;
  void SetUp() override {
    root.write("/etc/zyt/interfaces.conf", "WAN_IFS=\"eth0\"\nVPN_IFS=\"wg0\"\n");
    root.write("/etc/zyt/config.json",
               R"({"other":1,"firewall":{"version":2,"rules":[{"id":"rule_anti_lockout","enabled":true,)"
               R"("action":"pass"}],"zones":[{"id":"z","name":"vpn","interfaces":null,"trust":"low",)"
               R"("builtin":true}]}})",
               0640);
  }
};

TEST_F(VPNFirewallRulesFile, SavesOnceAndOnlyOnChange) {
  auto first = ensureVPNFirewallRules(wgOn());
  ASSERT_FALSE(first.error) << first.error.message();
  EXPECT_TRUE(first.changed);
  const FirewallConfigV2 s = firewall::readFirewallConfigV2();
  EXPECT_EQ(idsOf(s.rules), (std::vector<std::string>{"rule_anti_lockout", kRuleWGListen, kRuleTransit,
                                                       kRuleDNS, kRuleICMP}));
  EXPECT_EQ(std::vector<std::string>(s.zones[0].interfaces), (std::vector<std::string>{"wg0"}));

  struct stat before{};
  ASSERT_EQ(::stat(root.path("/etc/zyt/config.json").c_str(), &before), 0);
  const std::string text = root.read("/etc/zyt/config.json");
  auto second = ensureVPNFirewallRules(wgOn());
  EXPECT_FALSE(second.changed);
  EXPECT_FALSE(second.error);
  struct stat after{};
  ASSERT_EQ(::stat(root.path("/etc/zyt/config.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced
  EXPECT_EQ(root.read("/etc/zyt/config.json"), text);
}

TEST_F(VPNFirewallRulesFile, UndecodableSectionIsLeftAlone) {
  const std::string bad =
      R"({"firewall":{"version":2,"rules":[{"id":"mine","position":"7"}],"aliases":[{"name":"keep"}]}})";
  root.write("/etc/zyt/config.json", bad, 0640);
  auto r = ensureVPNFirewallRules(wgOn());
  EXPECT_FALSE(r.changed);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(root.read("/etc/zyt/config.json"), bad);
}

TEST(VPNFirewallRules, RecreatedIdsAndWarning) {
  std::vector<FirewallRuleV2> stored = vpnFirewallRules(wgOn());
  stored.erase(stored.begin() + 2);  // the DNS rule
  const auto ids = vpnRecreatedRuleIDs(stored, wgOn());
  EXPECT_EQ(ids, (std::vector<std::string>{kRuleDNS}));
  EXPECT_EQ(vpnRestoredRuleWarning(false, ids), "");
  EXPECT_EQ(vpnRestoredRuleWarning(true, {}), "");
  EXPECT_TRUE(vpnRestoredRuleWarning(true, {kRuleDNS, kRuleICMP})
                  .starts_with("this save put back 2 auto-managed firewall rule(s) that had been "
                               "deleted (rule_vpn_openvpn_dns, rule_vpn_icmp_gateway). Deleting"));
}

}  // namespace
}  // namespace zyt::vpn
