#include "vpn/vpn_nat.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/tools.h"
#include "support/nft_check.h"
#include "support/netns.h"
#include "fake_host.h"

namespace zyt::vpn {
namespace {

firewall::VPNRenderConfig bothOn() {
  firewall::VPNRenderConfig v;
  v.wireguard = {true, "10.10.0.1/24"};
  v.openvpn = {true, " 10.8.0.0/24 "};
  return v;
}

void sh(const std::string& cmd) {
  auto r = runProcess({.argv = {"sh", "-c", cmd}, .combinedOutput = true});
  ASSERT_FALSE(r.error) << cmd << ": " << r.out;
}

TEST(VPNNAT, MasqueradeLine) {
  const objects::RoleMap roles = {{"eth0", "wan"}, {"eth1", "lan"}};
  EXPECT_EQ(renderVPNMasquerade(roles, "eth0", bothOn()),
            "ip saddr { 10.10.0.0/24, 10.8.0.0/24 } oifname { \"eth0\" } counter masquerade comment "
            "\"zyt-vpn-masquerade\"");
  EXPECT_EQ(renderVPNMasquerade(roles, "eth0", {}), "");  // no VPN enabled
  firewall::VPNRenderConfig v6;
  v6.wireguard = {true, "fd00::1/64"};
  EXPECT_EQ(renderVPNMasquerade(roles, "eth0", v6), "");
  // A name nft would misread is left out, the rest still rendered.
  const objects::RoleMap bad = {{"eth0", "wan"}, {"x\"y", "wan"}};
  EXPECT_EQ(vpnNATEgressInterfaces(bad, "").size(), 2u);
  EXPECT_NE(renderVPNMasquerade(bad, "", bothOn()).find("oifname { \"eth0\" }"), std::string::npos);
}

TEST(VPNNAT, EgressInterfaces) {
  const objects::RoleMap roles = {{"eth0", "wan"}, {"eth1", "lan"}, {"eth2", "dmz"},
                                  {"vpnx", "vpn"},  {"", "wan"}};
  for (const char* never : {"wg0", "tun0", "ovpns0", "tailscale0", "lo", "eth1", "eth2", "vpnx"})
    EXPECT_EQ(vpnNATEgressInterfaces(roles, never), (std::vector<std::string>{"eth0"})) << never;
  EXPECT_EQ(vpnNATEgressInterfaces(roles, " ppp0 "), (std::vector<std::string>{"eth0", "ppp0"}));
  EXPECT_TRUE(vpnNATEgressInterfaces({}, "").empty());
  EXPECT_EQ(renderVPNMasquerade({}, "", bothOn()), "");
}

TEST(VPNNAT, MSSLinesFollowRolesOnly) {
  EXPECT_TRUE(vpnMSSClampLines({{"eth0", "wan"}}).empty());
  const auto lines = vpnMSSClampLines({{"wg0", "vpn"}, {"ovpns0", "vpn"}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "iifname { \"ovpns0\", \"wg0\" } tcp flags & (syn | rst) == syn counter tcp option maxseg "
            "size set rt mtu comment \"zyt-vpn-mss\"");
  EXPECT_TRUE(lines[1].starts_with("oifname { \"ovpns0\", \"wg0\" } tcp flags"));
  EXPECT_TRUE(vpnMSSClampLines({{"a\"b", "vpn"}}).empty());
}

TEST(VPNNAT, DefaultRouteFromTable) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  EXPECT_EQ(defaultRouteIfaceFrom(header +
                                  "down0\t00000000\t0100000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
                                  "eth9\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                                  "eth3\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                                  "eth4\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                                  "eth5\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"),
            "eth3");
  EXPECT_EQ(defaultRouteIfaceFrom(header), "");
}

// The kernel's own table, and nft accepting and listing what is rendered.
class VPNNATKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  }
};

TEST_F(VPNNATKernel, DefaultRouteOfTheNamespace) {
  sh("ip link add da type veth peer name dap && ip link add db type veth peer name dbp && ip link set dap up && ip link set dbp up && ip link set da up && ip link set db up"
     " && ip addr add 192.0.2.2/24 dev da && ip addr add 198.51.100.2/24 dev db"
     " && ip route add default via 192.0.2.1 dev da metric 100"
     " && ip route add default via 198.51.100.1 dev db metric 0");
  EXPECT_EQ(procDefaultRouteIface(), "db");
}

TEST_F(VPNNATKernel, LinesLoadAndMasqueradeIsCounted) {
  FakeHost fake;
  const auto mss = vpnMSSClampLines({{"wg0", "vpn"}, {"ovpns0", "vpn"}});
  const std::string one = renderVPNMasquerade({{"eth0", "wan"}}, "", bothOn());
  const std::string two = renderVPNMasquerade({{"eth0", "wan"}, {"eth1", "wan"}}, "", bothOn());
  const std::string script =
      "table inet zyt_user {\n  chain forward {\n    type filter hook forward priority 0;\n    " + mss[0] +
      "\n    " + mss[1] + "\n  }\n}\ntable inet zyt_nat {\n  chain postrouting {\n"
      "    type nat hook postrouting priority 100;\n    " + one + "\n    " + two + "\n  }\n}\n";
  ASSERT_EQ(test::nftCheckRefusal(script), "");
  auto load = tools::run("nft", {"-f", "-"}, {.combinedOutput = true, .stdinData = script});
  ASSERT_FALSE(load.error) << load.out;

  // nft lists a one-element set without braces and sorts elements.
  const auto st = vpnMasqueradeLoaded();
  EXPECT_TRUE(st.loaded);
  EXPECT_EQ(st.packets, 0u);

  const auto saved = host().vpnNATListing;
  fake.set(&Host::vpnNATListing, [] {
    return NATListing{"    ip saddr 10.8.0.0/24 counter packets 3 bytes 9 masquerade comment "
                      "\"zyt-vpn-masquerade\"\n    counter packets 4 bytes 1 masquerade comment "
                      "\"zyt-vpn-masquerade\"\n    masquerade comment \"zyt-vpn-masquerade\"\n",
                      {}};
  });
  EXPECT_EQ(vpnMasqueradeLoaded().packets, 7u);
  fake.set(&Host::vpnNATListing, [] { return NATListing{"\"zyt-vpn-masquerade\"", Error("exit status 1")}; });
  EXPECT_FALSE(vpnMasqueradeLoaded().loaded);
  fake.set(&Host::vpnNATListing, saved);
}

}  // namespace
}  // namespace zyt::vpn
