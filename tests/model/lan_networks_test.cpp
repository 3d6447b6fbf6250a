#include "model/lan_networks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "support/temp_root.h"
#include "platform/netaddr.h"

namespace zyt::appliance {
namespace {

constexpr const char* kConf = "/etc/zyt/interfaces.conf";

class LanNetworksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink([this](std::string_view line) {
      // Without the "2006/01/02 15:04:05 " prefix and the final newline.
      logs.emplace_back(line.substr(20, line.size() - 21));
    });
  }
  void TearDown() override { setLogSink(nullptr); }
  test::TempRoot root;
  std::vector<std::string> logs;
};

std::vector<std::string> netTexts(const std::vector<net::IPNet>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.str());
  return out;
}

TEST_F(LanNetworksTest, ReadsTheLanLines) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::vector<std::string> ifaces;  // order-free
    std::vector<std::string> nets;    // in file order
    std::vector<std::string> logs;
  };
  const std::string fallback = "172.30.30.0/24";
  const Case cases[] = {
      {"quoted list, single key, host address masked",
       "LAN_IFS=\"eth1 eth2\"\nLAN_IF=eth1\nLAN_NETWORK=192.168.10.1/24\n",
       {"eth1", "eth2"},
       {"192.168.10.0/24"},
       {}},
      {"numbered networks in file order, duplicates kept, LAN_NETWORK_2 ignored",
       "LAN_NET_2=10.0.0.0/8\nLAN_NETWORK=192.168.1.0/24\nLAN_NETWORK_2=172.16.0.0/12\n"
       "LAN_NET_3=\"10.0.0.0/8\"\nLAN_NET_6=fd00::1/64\n",
       {},
       {"10.0.0.0/8", "192.168.1.0/24", "10.0.0.0/8", "fd00::/64"},
       {}},
      {"no LAN lines: the fallback network", "WAN_IF=eth0\n# LAN_IF=eth1\n", {}, {fallback}, {}},
      {"only an invalid network: the fallback network", "LAN_NETWORK=10.0.0.300/8\nLAN_NET_1=x\n",
       {}, {fallback}, {}},
      {"empty file: the fallback network", "", {}, {fallback}, {}},
      {"missing file: nothing at all", std::nullopt, {}, {}, {}},
      {"indented and CRLF lines read; comment, export and blank before = ignored",
       "   LAN_IF=eth4\r\n\tLAN_IF_0=\"eth5\"\r\n#LAN_IF=eth6\nexport LAN_IF=eth7\n"
       "LAN_IFS =eth8\nLAN_IF_9 = eth9\n",
       {"eth4", "eth5", "eth9"},
       {fallback},
       {}},
      {"single keys are not split; names that cannot be quoted for nft are refused",
       "LAN_IF=\" eth3\"\nLAN_IF_1=\"eth1 eth2\"\nLAN_IFS=eth0 # office\nLAN_IF_2=\" eth3\"\n"
       "LAN_IF_3=averyveryverylongname\n",
       {"eth0", "office"},
       {fallback},
       {"/etc/zyt/interfaces.conf: ignoring LAN interface \" eth3\": not a valid interface name",
        "/etc/zyt/interfaces.conf: ignoring LAN interface \"eth1 eth2\": not a valid interface "
        "name",
        "/etc/zyt/interfaces.conf: ignoring LAN interface \"#\": not a valid interface name",
        "/etc/zyt/interfaces.conf: ignoring LAN interface \"averyveryverylongname\": not a "
        "valid interface name"}},
      {"empty values name nothing", "LAN_IF=\nLAN_IF_1=\"\"\nLAN_IFS=\nLAN_IF_\n", {}, {fallback},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    if (c.file) {
      root.write(kConf, *c.file);
    } else {
      ::unlink(root.path(kConf).c_str());
    }
    auto got = lanInterfacesAndNets();
    std::vector<std::string> ifaces = got.ifaces;
    std::sort(ifaces.begin(), ifaces.end());
    std::vector<std::string> want = c.ifaces;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ifaces, want);
    EXPECT_EQ(got.ifaces.size(), want.size()) << "each name once";
    EXPECT_EQ(netTexts(got.nets), c.nets);
    EXPECT_EQ(logs, c.logs);
  }
}

}  // namespace
}  // namespace zyt::appliance
