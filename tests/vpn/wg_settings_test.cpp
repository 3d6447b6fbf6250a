#include "vpn/api/wg_settings_api.h"
#include "vpn/wg_settings.h"

#include <gtest/gtest.h>

#include "model/config_store.h"
#include "platform/tools.h"
#include "support/api_call.h"
#include "support/json_text.h"
#include "vpn/vpn_bindings.h"
#include "vpn/vpn_firewall_rules.h"
#include "fake_host.h"
#include "vpn_test_host.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/json_value.h"

namespace zyt::vpn {
namespace {

net::IPNet net(const std::string& s) {
  net::CIDR c;
  EXPECT_FALSE(net::parseCIDR(s, c));
  return c.net;
}

class WgValidate : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.set(&Host::ovpnLocalNetworks, [] { return std::vector<net::IPNet>{net("10.10.0.0/24"), net("192.168.7.0/24")}; });
  }
  FakeHost fake;
};

TEST_F(WgValidate, RulesInOrderAndOnlyWhenChanged) {
  VPNConfig stored = defaultVPNConfig();
  stored.wireguard.private_key = "k";
  stored.openvpn.device = "ovpns0";
  stored.openvpn.port = 1194;
  stored.openvpn.tunnel_net = "10.8.0.0/24";
  for (int i = 0; i < 65; ++i) stored.wireguard.routes.push_back(fmt::format("10.{}.0.0/16", 100 + i));

  struct Case {
    const char* name;
    std::function<void(WGConfig&, VPNConfig&)> change;
    std::string want;  // "" accepted
  };
  const std::vector<Case> cases = {
      {"unchanged stored values", [](WGConfig&, VPNConfig&) {}, ""},
      {"bad name", [](WGConfig& n, VPNConfig&) { n.interface = "0wg"; },
       "interface must be 1-15 chars, start with a letter, and contain only a-z 0-9 _ -"},
      {"openvpn device", [](WGConfig& n, VPNConfig&) { n.interface = "ovpns0"; },
       "interface \"ovpns0\" is already the OpenVPN device — two tunnels cannot share one netdev name"},
      {"port", [](WGConfig& n, VPNConfig&) { n.listen_port = 0; }, "listen_port must be 1-65535"},
      {"enable on stored 443",
       [](WGConfig& n, VPNConfig& s) { s.wireguard.listen_port = n.listen_port = 443; n.enabled = true; },
       "listen port 443 is already used by the admin web interface (HTTPS) — choose another, or the "
       "appliance may fail to come up after a reboot"},
      {"stored 443 left disabled", [](WGConfig& n, VPNConfig& s) { s.wireguard.listen_port = n.listen_port = 443; },
       ""},
      {"openvpn port", [](WGConfig& n, VPNConfig&) { n.listen_port = 1194; },
       "listen port 1194 is already the OpenVPN port — one of the two VPNs would silently fail to bind"},
      {"not cidr", [](WGConfig& n, VPNConfig&) { n.address = "10.10.0.1"; }, "address must be CIDR, e.g. 10.10.0.1/24"},
      {"ipv6", [](WGConfig& n, VPNConfig&) { n.address = "fd00::1/64"; },
       "the tunnel address must be IPv4 in this release — an IPv6 tunnel is accepted here and then fails "
       "when the first peer address is allocated"},
      {"prefix", [](WGConfig& n, VPNConfig&) { n.address = "10.20.0.1/30"; },
       "the tunnel prefix must be between /16 and /29, got /30"},
      {"own network widened", [](WGConfig& n, VPNConfig&) { n.address = "10.10.0.1/16"; },
       "tunnel subnet 10.10.0.0/16 overlaps the network 10.10.0.0/24 that is already configured on this "
       "firewall — clients would be unable to reach it"},
      {"openvpn tunnel", [](WGConfig& n, VPNConfig&) { n.address = "10.8.0.1/16"; },
       "tunnel subnet 10.8.0.0/16 overlaps the OpenVPN tunnel 10.8.0.0/24 — the two sets of routes would fight"},
      {"one of 65 routes changed", [](WGConfig& n, VPNConfig&) { n.routes[3] = "10.250.0.0/16"; },
       "at most 64 split-tunnel routes"},
      {"bad route", [](WGConfig& n, VPNConfig&) { n.routes = json::Slice<std::string>({" x "}); },
       "split-tunnel route \" x \" is not a network in CIDR form, e.g. 192.168.1.0/24"},
      {"mtu", [](WGConfig& n, VPNConfig&) { n.mtu = 500; }, "mtu must be between 576 and 9000, or 0 for the default"},
      {"no key", [](WGConfig& n, VPNConfig& s) { s.wireguard.private_key = n.private_key = ""; n.enabled = true; },
       "generate a server keypair first"},
      {"endpoint", [](WGConfig& n, VPNConfig&) { n.endpoint = "a.example\nPostUp = x"; },
       "endpoint \"a.example\\nPostUp = x\" must be a host name or IP address, optionally with :port (1-65535)"},
      {"endpoint forms", [](WGConfig& n, VPNConfig&) { n.endpoint = "[2001:db8::1]:51820"; }, ""},
      {"bare v6 endpoint", [](WGConfig& n, VPNConfig&) { n.endpoint = "2001:db8::1"; }, ""},
      {"dns", [](WGConfig& n, VPNConfig&) { n.dns = json::Slice<std::string>({"10.10.0.1", "dns.example"}); },
       "dns entry \"dns.example\" is not an IP address"},
      // Entries are checked whether the save changed them or not, and lists
      // are compared as lists.
      {"stored bad dns", [](WGConfig& n, VPNConfig& s) { s.wireguard.dns = n.dns = json::Slice<std::string>({"x"}); },
       "dns entry \"x\" is not an IP address"},
      {"empty dns entry", [](WGConfig& n, VPNConfig&) { n.dns = json::Slice<std::string>({""}); },
       "dns entry \"\" is not an IP address"},
      {"empty route", [](WGConfig& n, VPNConfig& s) { s.wireguard.routes = {}; n.routes = json::Slice<std::string>({""}); },
       "split-tunnel route \"\" is not a network in CIDR form, e.g. 192.168.1.0/24"},
      {"two routes in one entry",
       [](WGConfig& n, VPNConfig& s) {
         s.wireguard.routes = json::Slice<std::string>({"10.1.0.0/16", "10.2.0.0/16"});
         n.routes = json::Slice<std::string>({"10.1.0.0/16\n10.2.0.0/16"});
       },
       "split-tunnel route \"10.1.0.0/16\\n10.2.0.0/16\" is not a network in CIDR form, e.g. 192.168.1.0/24"},
  };
  for (const auto& c : cases) {
    VPNConfig s = stored;
    WGConfig n = s.wireguard;
    c.change(n, s);
    const Error err = wgValidateConfig(n, s);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.name;
  }
}

// The routes against a real tunnel and the real nft of the namespace.
class WgSettingsRoute : public ::testing::Test {
 protected:
  test::WgTestHost host;
  zyt::test::SignedInCaller api;
  void SetUp() override {
    if (!host.inNetns) GTEST_SKIP();
    bindVPNServices();
    host.root.write("/tmp/.keep", "");  // the quiet re-apply's scratch file
    host.root.write("/etc/zyt/config.json",
                    R"({"firewall":{"version":2,"rules":[],"zones":[{"id":"zone_builtin_vpn","name":"vpn",)"
                    R"("interfaces":[],"trust":"medium","builtin":true}]}})",
                    0640);
  }
  std::string body(const std::string& extra = "") const {
    return R"({"enabled":true,"interface":")" + host.iface +
           R"(","listen_port":51820,"address":"10.10.0.1/24","endpoint":"203.0.113.5")" + extra + "}";
  }
};

TEST_F(WgSettingsRoute, SaveEnablesAndLoadsTheFirewall) {
  auto kp = api.call("POST", "/api/vpn/wireguard/keypair");
  ASSERT_EQ(kp.status, 200) << kp.body;
  EXPECT_FALSE(test::parseJson(kp.body).contains("warning"));

  auto res = api.call("PUT", "/api/vpn/wireguard", body(R"(,"private_key":"x","peers":[{"name":"p"}])"));
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value v = test::parseJson(res.body);
  EXPECT_EQ(v["firewall"]["rules_changed"], true);
  EXPECT_FALSE(v["config"].contains("private_key"));
  EXPECT_EQ(v["applied"]["state"], "up") << res.body;
  EXPECT_TRUE(readVPNConfig().wireguard.peers.empty());
  EXPECT_EQ(readVPNConfig().wireguard.public_key, test::parseJson(kp.body)["public_key"]);

  auto listed = tools::run("nft", {"-j", "list", "ruleset"});
  ASSERT_FALSE(listed.error) << listed.err;
  std::vector<std::string> forward, input, postrouting;
  const json::Value doc = test::parseJson(listed.out);
  for (const auto& item : doc["nftables"]) {
    if (!item.contains("rule")) continue;
    const auto& r = item["rule"];
    const std::string comment = r.value("comment", "");
    const std::string where = r["table"].get<std::string>() + "/" + r["chain"].get<std::string>();
    if (where == "zyt_user/forward") forward.push_back(comment);
    if (where == "zyt_user/input") input.push_back(comment);
    if (where == "zyt_nat/postrouting") postrouting.push_back(comment);
  }
  auto has = [](const std::vector<std::string>& v, const std::string& prefix) {
    return std::any_of(v.begin(), v.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  };
  EXPECT_TRUE(has(input, kRuleWGListen)) << text::join(host.logLines(), "");
  EXPECT_TRUE(has(input, kRuleDNS));
  EXPECT_TRUE(has(input, kRuleICMP));
  EXPECT_TRUE(has(forward, kRuleTransit));
  const auto est = std::find(forward.begin(), forward.end(), "zyt-ct-est-fwd");
  ASSERT_NE(est, forward.end());
  ASSERT_GE(est - forward.begin(), 2);
  EXPECT_EQ(*(est - 1), "zyt-vpn-mss");
  EXPECT_EQ(*(est - 2), "zyt-vpn-mss");
  ASSERT_FALSE(postrouting.empty());
  EXPECT_EQ(postrouting.back(), "zyt-vpn-masquerade");

  // The status block sees what was loaded.
  auto st = api.call("GET", "/api/vpn/wireguard/status");
  ASSERT_EQ(st.status, 200);
  json::Value s = test::parseJson(st.body);
  EXPECT_EQ(s["firewall"]["nat_present"], true) << st.body;
  EXPECT_EQ(s["firewall"]["warning"], "") << st.body;
  EXPECT_EQ(s["total_peers"], 0);

  // A deleted managed rule comes back on the next save, with the notice.
  ASSERT_FALSE(firewall::updateFirewallConfig([](firewall::FirewallConfigV2& fw) {
                 std::erase_if(fw.rules, [](const auto& r) { return r.id == kRuleDNS; });
                 return config::write();
               }).error);
  auto again = api.call("PUT", "/api/vpn/wireguard", body());
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string warning = test::parseJson(again.body).value("warning", "");
  EXPECT_NE(warning.find("put back 1 auto-managed firewall rule(s) that had been deleted (rule_vpn_openvpn_dns)"),
            std::string::npos) << warning;

  // A second key pair warns; the rules are left alone.
  const std::string rules = json::marshal(firewall::readFirewallConfigV2().rules);
  auto kp2 = api.call("POST", "/api/vpn/wireguard/keypair");
  EXPECT_EQ(test::parseJson(kp2.body)["warning"],
            "server key regenerated — every existing client config is now invalid and must be re-issued");
  EXPECT_EQ(json::marshal(firewall::readFirewallConfigV2().rules), rules);
}

TEST_F(WgSettingsRoute, RefusedSavesChangeNothing) {
  const std::string cfg = host.root.read("/etc/zyt/config.json");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"listen_port":"51820"})", "invalid body"},
      {R"({"listen_port":51820.0})", "invalid body"},
      {"[1]", "invalid body"},
      {body(), "generate a server keypair first"},
      {R"({"interface":"bad name!","listen_port":51820,"address":"10.10.0.1/24"})",
       "interface must be 1-15 chars, start with a letter, and contain only a-z 0-9 _ -"},
  };
  for (const auto& [b, want] : cases) {
    auto res = api.call("PUT", "/api/vpn/wireguard", b);
    EXPECT_EQ(res.status, 400) << b;
    EXPECT_EQ(test::parseJson(res.body)["error"], want) << b;
  }
  EXPECT_EQ(host.root.read("/etc/zyt/config.json"), cfg);
  EXPECT_TRUE(host.bin.calls("wg-quick").empty());
  EXPECT_EQ(api.call("DELETE", "/api/vpn/wireguard").status, 405);
  EXPECT_EQ(api.call("GET", "/api/vpn/wireguard/keypair").status, 405);

  // Only the first JSON value counts; left-out keys are zero; "wg0" for no name.
  auto ok = api.call("PUT", "/api/vpn/wireguard", R"({"listen_port":51830,"address":"10.10.0.1/24"} trailing)");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const WGConfig saved = readVPNConfig().wireguard;
  EXPECT_EQ(saved.interface, "wg0");
  EXPECT_EQ(saved.listen_port, 51830);
  EXPECT_FALSE(saved.enabled);
}

}  // namespace
}  // namespace zyt::vpn
