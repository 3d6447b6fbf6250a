#include <gtest/gtest.h>

#include "vpn/vpn_dns.h"
#include "vpn/vpn_register.h"
#include "vpn_test_host.h"

namespace zyt::vpn {
namespace {

using test::WgTestHost;

// The includes are judged by the real unbound-checkconf through the test's
// main configuration, which includes the drop-in directory.
TEST(VpnResolverAccess, WrittenCheckedAndReverted) {
  WgTestHost host;
  WGConfig wg = host.server();
  ASSERT_FALSE(applyVPNDNS(wg));
  EXPECT_EQ(host.root.read(vpnUnboundConf),
            "# Managed by zyt-api — do not edit by hand.\n"
            "# Lets the firewall's resolver answer WireGuard clients.\n"
            "server:\n"
            "    # wg0 does not exist yet when unbound starts at boot. Without ip-transparent\n"
            "    # unbound cannot bind an address that is not up yet and REFUSES TO START,\n"
            "    # which would take DNS down for the whole network — far worse than the VPN\n"
            "    # having no resolver.\n"
            "    ip-transparent: yes\n"
            "    interface: 10.10.0.1\n"
            "    access-control: 10.10.0.0/24 allow\n");
  EXPECT_EQ(host.bin.calls("unbound-control").size(), 1u);

  OVPNConfig ovpn = defaultOVPNConfig();
  ovpn.enabled = true;
  ovpn.tunnel_net = " 10.8.0.0/24 ";
  ASSERT_FALSE(applyOpenVPNDNS(ovpn));
  EXPECT_NE(host.root.read(ovpnUnboundConf).find("    interface: 10.8.0.1\n    access-control: 10.8.0.0/24 allow\n"),
            std::string::npos);

  // A change Unbound refuses is undone: the previous file comes back.
  const std::string before = host.root.read(vpnUnboundConf);
  host.root.write("/etc/unbound/unbound.conf.d/other.conf", "garbage\n");
  wg.address = "10.20.0.1/24";
  Error err = applyVPNDNS(wg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("vpn resolver config rejected by unbound, reverted: ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("unknown keyword 'garbage'"), std::string::npos);
  EXPECT_EQ(host.root.read(vpnUnboundConf), before);
  // Removing it while Unbound is broken puts it back too.
  wg.enabled = false;
  EXPECT_EQ(applyVPNDNS(wg).message().rfind("removing vpn resolver access broke unbound: ", 0), 0u);
  EXPECT_EQ(host.root.read(vpnUnboundConf), before);
  // With no file before, a refused include is deleted again.
  ovpn.enabled = false;
  ASSERT_TRUE(applyOpenVPNDNS(ovpn));  // still broken: refused, file back
  (void)removeFile(host.root.path("/etc/unbound/unbound.conf.d/other.conf"));
  ASSERT_FALSE(applyOpenVPNDNS(ovpn));
  EXPECT_FALSE(host.root.exists(ovpnUnboundConf));
  host.root.write("/etc/unbound/unbound.conf.d/other.conf", "garbage\n");
  ovpn.enabled = true;
  EXPECT_EQ(applyOpenVPNDNS(ovpn).message().rfind(
                "the OpenVPN resolver config was rejected by unbound and has been reverted: ", 0),
            0u);
  EXPECT_FALSE(host.root.exists(ovpnUnboundConf));

  // Disabled with no file: nothing runs.
  const size_t checks = host.bin.calls("unbound-checkconf").size();
  ovpn.enabled = false;
  EXPECT_FALSE(applyOpenVPNDNS(ovpn));
  EXPECT_EQ(host.bin.calls("unbound-checkconf").size(), checks);

  // A failing reload falls back to systemctl.
  (void)removeFile(host.root.path("/etc/unbound/unbound.conf.d/other.conf"));
  host.bin.add("unbound-control", "", 1);
  wg.enabled = true;
  EXPECT_FALSE(applyVPNDNS(wg));
  EXPECT_EQ(host.bin.calls("systemctl").back(), (std::vector<std::string>{"reload", "unbound"}));
  EXPECT_EQ(applyVPNDNS(WGConfig{.enabled = true, .address = "10.10.0.1"}).message(),
            "tunnel address \"10.10.0.1\" is not CIDR: invalid CIDR address: 10.10.0.1");
}

TEST(VpnRegistration, LinesFollowTheEnabledServers) {
  WgTestHost host;
  host.root.write("/etc/zyt/interfaces.conf", "WAN_IFS=\"eth0\"\nVPN_IF=old0\nLAN_IF=eth1\nVPN_IF_0=old0\n\n\n", 0640);
  VPNConfig cfg = defaultVPNConfig();
  cfg.wireguard.enabled = true;
  cfg.openvpn.enabled = true;
  ASSERT_FALSE(vpnRegisterInterfaces(cfg));
  EXPECT_EQ(host.root.read("/etc/zyt/interfaces.conf"),
            "WAN_IFS=\"eth0\"\nLAN_IF=eth1\nVPN_IFS=\"wg0 ovpns0\"\nVPN_IF=wg0\nVPN_IF_0=wg0\nVPN_IF_1=ovpns0\n");
  struct stat st {};
  ASSERT_EQ(::stat(host.root.path("/etc/zyt/interfaces.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  cfg.wireguard.interface = "wg0\n";
  ASSERT_FALSE(vpnRegisterInterfaces(cfg));
  EXPECT_EQ(host.root.read("/etc/zyt/interfaces.conf"),
            "WAN_IFS=\"eth0\"\nLAN_IF=eth1\nVPN_IFS=\"ovpns0\"\nVPN_IF=ovpns0\nVPN_IF_0=ovpns0\n");
  cfg.openvpn.enabled = false;
  ASSERT_FALSE(vpnRegisterInterfaces(cfg));
  EXPECT_EQ(host.root.read("/etc/zyt/interfaces.conf"), "WAN_IFS=\"eth0\"\nLAN_IF=eth1\n");

  (void)removeFile(host.root.path("/etc/zyt/interfaces.conf"));
  EXPECT_TRUE(vpnRegisterInterfaces(cfg));
  EXPECT_FALSE(host.root.exists("/etc/zyt/interfaces.conf"));
}

}  // namespace
}  // namespace zyt::vpn
