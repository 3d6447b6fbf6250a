#include <gtest/gtest.h>

#include "vpn/ovpn_checks.h"
#include "vpn/wg_peers.h"
#include "vpn_test_host.h"
#include "platform/netaddr.h"

namespace zyt::vpn {
namespace {

std::vector<std::string> texts(const std::vector<net::IPNet>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.str());
  std::sort(out.begin(), out.end());
  return out;
}

// Host networks from real links: a link that is down counts, loopback never,
// a network once per link that holds it; the LAN list takes only lan- and
// dmz-role interfaces.
TEST(VpnHostNetworks, FromTheLinks) {
  test::WgTestHost host;
  ASSERT_TRUE(host.inNetns);
  host.root.write("/etc/zyt/interfaces.conf", "WAN_IFS=\"vw0\"\nLAN_IF=vl0\nDMZ_IF=vd0\n");
  host.sh("ip link add vl0 type veth peer name vl1 && ip link add vd0 type veth peer name vd1 && "
          "ip link add vw0 type veth peer name vw1 && ip addr add 192.168.7.9/24 dev vl0 && "
          "ip addr add 172.20.1.1/16 dev vd0 && ip addr add 172.20.9.1/16 dev vd0 && "
          "ip addr add 198.51.100.2/30 dev vw0 && ip addr add 172.20.5.1/16 dev vw0 && "
          "ip addr add fd00::1/64 dev vl0 && ip link set vl0 up && "
          "ip addr add 127.0.0.2/8 dev lo");
  EXPECT_EQ(texts(liveLocalNetworks()),
            (std::vector<std::string>{"172.20.0.0/16", "172.20.0.0/16", "192.168.7.0/24",
                                      "198.51.100.0/30"}))
      << "vd0's two addresses in 172.20.0.0/16 count once, vw0's one once more";
  EXPECT_EQ(liveRoleLANNetworks(), (std::vector<std::string>{"172.20.0.0/16", "192.168.7.0/24"}));
}

}  // namespace
}  // namespace zyt::vpn
