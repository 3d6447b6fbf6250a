#include "vpn/ovpn_checks.h"

#include <gtest/gtest.h>

#include <functional>

#include "vpn/wireguard.h"
#include "fake_host.h"
#include "platform/netaddr.h"

namespace zyt::vpn {
namespace {

net::IPNet net(const char* cidr) {
  net::CIDR c;
  EXPECT_FALSE(net::parseCIDR(cidr, c)) << cidr;
  return c.net;
}

class OvpnValidate : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.set(&Host::ovpnLocalNetworks, [] { return std::vector<net::IPNet>{net("192.168.1.0/24")}; });
  }
  FakeHost fake;
};

TEST_F(OvpnValidate, EveryRuleInOrder) {
  const VPNConfig stored = defaultVPNConfig();
  struct Case {
    const char* name;
    std::function<void(OVPNConfig&)> edit;
    std::string want;
  };
  auto client = [](const char* name, const char* ip) {
    OVPNClient c;
    c.name = name;
    c.static_ip = ip;
    return c;
  };
  const std::vector<Case> cases = {
      {"defaults", [](OVPNConfig&) {}, ""},
      {"instance", [](OVPNConfig& c) { c.instance = "Bad"; },
       "instance must be 1-15 characters, start with a lower-case letter, and contain only a-z 0-9 _ -"},
      {"device newline", [](OVPNConfig& c) { c.device = "tun0\n"; },
       "device must be 1-15 characters, start with a lower-case letter, and contain only a-z 0-9 _ -"},
      {"device is wg", [](OVPNConfig& c) { c.device = "wg0"; },
       "device \"wg0\" is already the WireGuard interface — two tunnels cannot share one netdev name"},
      {"protocol", [](OVPNConfig& c) { c.protocol = "UDP"; }, "protocol must be udp or tcp"},
      {"dev_type", [](OVPNConfig& c) { c.dev_type = "tx"; }, "dev_type must be tun or tap"},
      {"topology", [](OVPNConfig& c) { c.topology = "p2p"; }, "topology must be subnet or net30"},
      {"port range", [](OVPNConfig& c) { c.port = 65536; }, "port must be 1-65535"},
      {"reserved", [](OVPNConfig& c) { c.port = 443; },
       "port 443 is already used by the admin web interface (HTTPS) — choose another, or the appliance may fail "
       "to come up after a reboot"},
      {"wg port", [](OVPNConfig& c) { c.port = 51820; }, "port 51820 is already the WireGuard listen port"},
      {"cidr", [](OVPNConfig& c) { c.tunnel_net = "10.8.0.0"; }, "tunnel_net must be CIDR, e.g. 10.8.0.0/24"},
      {"ipv6", [](OVPNConfig& c) { c.tunnel_net = "fd00::/64"; }, "tunnel_net must be IPv4"},
      {"prefix", [](OVPNConfig& c) { c.tunnel_net = "10.8.0.0/30"; },
       "tunnel_net prefix must be between /16 and /29, got /30"},
      {"lan overlap", [](OVPNConfig& c) { c.tunnel_net = "192.168.1.0/24"; },
       "tunnel_net 192.168.1.0/24 overlaps the network 192.168.1.0/24 that is already configured on this "
       "firewall — clients would be unable to reach it"},
      {"wg overlap", [](OVPNConfig& c) { c.tunnel_net = "10.10.0.0/16"; },
       "tunnel_net 10.10.0.0/16 overlaps the WireGuard tunnel 10.10.0.0/24"},
      {"tls", [](OVPNConfig& c) { c.tls_version_min = "1.1"; },
       "tls_version_min must be 1.2 or 1.3 — anything lower is not offered"},
      {"tls mode", [](OVPNConfig& c) { c.tls_mode = "x"; }, "tls_mode must be tls-crypt, tls-auth or none"},
      {"auth", [](OVPNConfig& c) { c.auth = "MD5"; }, "auth \"MD5\" is not supported — use SHA256, SHA384 or SHA512"},
      {"cipher", [](OVPNConfig& c) { c.data_ciphers = std::vector<std::string>{"BF-CBC"}; },
       "data cipher \"BF-CBC\" is not supported — openvpn accepts the line and then fails to start, so it is "
       "refused here"},
      {"clients", [](OVPNConfig& c) { c.max_clients = 5000; }, "max_clients must be 1-4096"},
      {"keepalive", [](OVPNConfig& c) { c.keepalive_ping = 120; },
       "keepalive timeout must be greater than the ping interval"},
      {"verb", [](OVPNConfig& c) { c.verb = 12; }, "verb must be 0-11"},
      {"reneg", [](OVPNConfig& c) { c.reneg_sec = -1; }, "reneg_sec must not be negative"},
      {"endpoint blank", [](OVPNConfig& c) { c.endpoint = "a b"; }, "endpoint must be a bare host name or IP address"},
      {"endpoint port", [](OVPNConfig& c) { c.endpoint = "vpn.example.net:1194"; },
       "endpoint \"vpn.example.net:1194\" is not a host name or IP address"},
      {"push dns", [](OVPNConfig& c) { c.push.dns = std::vector<std::string>{"dns.local"}; },
       "push DNS \"dns.local\" is not an IP address"},
      {"push route", [](OVPNConfig& c) { c.push.routes = std::vector<std::string>{"10.0.0.0/33"}; },
       "push route \"10.0.0.0/33\" is not a valid CIDR"},
      {"search", [](OVPNConfig& c) { c.push.search_domain = "-bad"; }, "search domain \"-bad\" is not a valid domain name"},
      {"net30 fixed", [&](OVPNConfig& c) {
         c.topology = "net30";
         auto cl = client("alice", "10.8.0.5");
         cl.revoked = true;
         c.clients = std::vector<OVPNClient>{cl};
       },
       "client \"alice\" has a fixed address, which requires topology \"subnet\""},
      {"mapped fixed", [&](OVPNConfig& c) { c.clients = std::vector<OVPNClient>{client("alice", "::ffff:10.8.0.5")}; },
       "client \"alice\" has an invalid fixed address \"::ffff:10.8.0.5\""},
      {"outside", [&](OVPNConfig& c) { c.clients = std::vector<OVPNClient>{client("alice", "10.9.0.5")}; },
       "client \"alice\" has fixed address 10.9.0.5, which is outside the tunnel subnet 10.8.0.0/24"},
      {"network", [&](OVPNConfig& c) { c.clients = std::vector<OVPNClient>{client("alice", "10.8.0.0")}; },
       "client \"alice\" has fixed address 10.8.0.0, which is the network, broadcast or server address of 10.8.0.0/24"},
      {"server", [&](OVPNConfig& c) { c.clients = std::vector<OVPNClient>{client("alice", "10.8.0.1")}; },
       "client \"alice\" has fixed address 10.8.0.1, which is the network, broadcast or server address of 10.8.0.0/24"},
      {"broadcast", [&](OVPNConfig& c) { c.clients = std::vector<OVPNClient>{client("alice", "10.8.0.255")}; },
       "client \"alice\" has fixed address 10.8.0.255, which is the network, broadcast or server address of 10.8.0.0/24"},
      {"last host", [&](OVPNConfig& c) { c.clients = std::vector<OVPNClient>{client("alice", "10.8.0.254")}; }, ""},
      {"twice", [&](OVPNConfig& c) {
         c.clients = std::vector<OVPNClient>{client("alice", "10.8.0.5"), client("bob", " 10.8.0.5")};
       },
       "clients \"alice\" and \"bob\" both claim the fixed address 10.8.0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OVPNConfig cfg = defaultOVPNConfig();
    c.edit(cfg);
    Error err = ovpnValidateConfig(cfg, stored);
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
  // An unchanged tunnel network is not compared with the host's networks.
  VPNConfig onLan = stored;
  onLan.openvpn.tunnel_net = "192.168.1.0/24";
  OVPNConfig same = defaultOVPNConfig();
  same.tunnel_net = " 192.168.1.0/24";
  EXPECT_FALSE(ovpnValidateConfig(same, onLan));
}

TEST(OvpnHelpers, FillAndNetworks) {
  OVPNConfig zero;
  zero.verb = 0;
  OVPNConfig f = fillOVPNDefaults(zero);
  EXPECT_EQ(f.verb, 3);
  EXPECT_EQ(f.port, 1194);
  EXPECT_EQ(f.data_ciphers.size(), 3u);
  EXPECT_FALSE(f.push.redirect_gateway);
  EXPECT_FALSE(f.clients.isNil());

  std::string n, m, a;
  ASSERT_FALSE(ovpnCIDRToNetMask("192.168.5.7/16", n, m));
  EXPECT_EQ(n + " " + m, "192.168.0.0 255.255.0.0");
  EXPECT_EQ(ovpnCIDRToNetMask("fd00::/64", n, m).message(),
            "\"fd00::/64\" is not IPv4 — the OpenVPN tunnel is IPv4 in this release");
  ASSERT_FALSE(ovpnServerAddress("10.8.0.0/16", a));
  EXPECT_EQ(a, "10.8.0.1");
  EXPECT_EQ(ovpnServerAddress("10.8.0.0/32", a).message(), "tunnel_net \"10.8.0.0/32\" is too small to hold a server address");
  EXPECT_EQ(ovpnSafeInstance("../x"), "zytvpn");
  EXPECT_EQ(ovpnSafeDevice("tun1"), "tun1");
  EXPECT_TRUE(netsOverlap(net("10.0.0.0/8"), net("10.1.0.0/16")));
  EXPECT_FALSE(netsOverlap(net("10.0.0.0/16"), net("10.1.0.0/16")));
}

}  // namespace
}  // namespace zyt::vpn
