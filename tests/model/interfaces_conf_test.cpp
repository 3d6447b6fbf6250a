#include "model/interfaces_conf.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/temp_root.h"

namespace zyt::appliance {
namespace {

using Strings = std::vector<std::string>;

// One reading of the file gives the roles and the LAN lists, each read by
// its own rules: LAN_IF names one interface, a role line splits its value.
TEST(InterfacesConf, OneReadingTwoInterpretations) {
  test::TempRoot root;
  root.write("/etc/zyt/interfaces.conf",
             "WAN_IF=eth0\n"
             "LAN_IF=\"eth1 eth2\"\n"
             "LAN_IFS=br0 bad\"name br0\n"
             "DMZ_IF_3=eth3\n"
             "LAN_NETWORK=192.168.7.9/24\n"
             "LAN_NET_2=not-a-net\n");
  const InterfacesConf c = readInterfacesConf();
  EXPECT_TRUE(c.readable);
  const std::map<std::string, std::string> roles = {
      {"eth0", "wan"}, {"eth1", "lan"}, {"eth2", "lan"}, {"br0", "lan"}, {"eth3", "dmz"}};
  EXPECT_EQ(c.roles, roles);
  EXPECT_EQ(c.lanIfaces, Strings{"br0"});
  EXPECT_EQ(c.refusedLanIfaces, (Strings{"eth1 eth2", "bad\"name"}));
  EXPECT_EQ(c.refusedRoleIfaces, Strings{"bad\"name"});
  ASSERT_EQ(c.lanNets.size(), 1u);
  EXPECT_EQ(c.lanNets[0].str(), "192.168.7.0/24");
}

TEST(InterfacesConf, UnreadableAndWithoutNetworks) {
  test::TempRoot root;
  const InterfacesConf none = readInterfacesConf();
  EXPECT_FALSE(none.readable);
  EXPECT_TRUE(none.roles.empty() && none.lanIfaces.empty() && none.lanNets.empty());

  root.write("/etc/zyt/interfaces.conf", "LAN_IF=eth1\n");
  const InterfacesConf c = readInterfacesConf();
  ASSERT_EQ(c.lanNets.size(), 1u);
  EXPECT_EQ(c.lanNets[0].str(), "172.30.30.0/24");
}

}  // namespace
}  // namespace zyt::appliance
