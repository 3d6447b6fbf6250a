#include "objects/effective_roles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "model/interface_roles.h"
#include "platform/log.h"
#include "support/temp_root.h"

namespace zyt::objects {
namespace {

constexpr const char* kConf = "/etc/zyt/interfaces.conf";
using test::kConfig;

class IfaceRolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink([this](std::string_view line) {
      logs.emplace_back(line.substr(20, line.size() - 21));  // no time prefix, no newline
    });
  }
  void TearDown() override { setLogSink(nullptr); }
  void put(const char* sys, const std::optional<std::string>& content) {
    if (content) {
      root.write(sys, *content);
    } else {
      ::unlink(root.path(sys).c_str());
    }
  }
  test::TempRoot root;
  std::vector<std::string> logs;
};

std::string refused(const std::string& quoted) {
  return "/etc/zyt/interfaces.conf: ignoring interface " + quoted +
         ": not a valid interface name";
}

TEST_F(IfaceRolesTest, RoleLinesOfTheInterfaceFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    RoleMap want;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"all key forms", "WAN_IFS=eth0\nWAN_IF=eth1\nLAN_IF_0=eth2\n",
       {{"eth0", "wan"}, {"eth1", "wan"}, {"eth2", "lan"}}, {}},
      {"the last line naming an interface decides",
       "WAN_IFS=eth0\nWAN_IF=eth1\nLAN_IF_0=eth2\nLAN_IFS=eth0\n",
       {{"eth0", "lan"}, {"eth1", "wan"}, {"eth2", "lan"}}, {}},
      {"VPN lines as the VPN services write them",
       "VPN_IFS=\"wg0 ovpns0\"\nVPN_IF=wg0\nVPN_IF_0=wg0\nVPN_IF_1=ovpns0\nVPN_NET=10.10.0.0/24\n",
       {{"ovpns0", "vpn"}, {"wg0", "vpn"}}, {}},
      {"single and numbered keys are split too; quotes and CRLF stripped",
       "LAN_IF_1=\"eth1 eth2\"\r\nDMZ_IF=\"\"eth3  eth4\"\"\r\n  WAN_IF_=\teth5\t\n",
       {{"eth1", "lan"}, {"eth2", "lan"}, {"eth3", "dmz"}, {"eth4", "dmz"}, {"eth5", "wan"}}, {}},
      {"keys that carry no role",
       "LAN_IFS = eth1\nexport LAN_IFS=eth2\n#LAN_IFS=eth3\nWAN_IFS_2=eth4\n"
       "LAN_NETWORK=10.0.0.0/8\n"
       "lan_ifs=eth5\nLAN_IF\nOPT_IF=eth6\n",
       {}, {}},
      {"a comment after the value: the valid words still count",
       "DMZ_IF=eth3 # office\nDMZ_IF_2=#\n", {{"eth3", "dmz"}, {"office", "dmz"}}, {refused("\"#\"")}},
      {"words that cannot be quoted for nft are refused, one line each",
       "LAN_IFS='eth1'\nWAN_IFS=\"eth0 a\"b sixteen-chars-xx\"\nVPN_IF=wg0\n",
       {{"eth0", "wan"}, {"wg0", "vpn"}},
       {refused("\"'eth1'\""), refused("\"a\\\"b\""), refused("\"sixteen-chars-xx\"")}},
      {"missing file", std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    put(kConf, c.file);
    EXPECT_EQ(ifaceRolesFromInterfacesConf(), c.want);
    EXPECT_EQ(logs, c.logs);
  }
}

TEST_F(IfaceRolesTest, StoredRolesAsStored) {
  using appliance::IfaceConfig;
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::map<std::string, IfaceConfig> want;
  };
  const Case cases[] = {
      {"no file", std::nullopt, {}},
      {"not JSON", "{\"interfaces\":", {}},
      {"no key", R"({"firewall":{}})", {}},
      {"null key", R"({"interfaces":null})", {}},
      {"one malformed entry empties the result",
       R"({"interfaces":{"eth0":{"role":"wan"},"eth1":{"role":5}}})", {}},
      {"entries unchecked",
       R"({"interfaces":{"eth0":{"role":"wan","label":"Uplink","description":"ISP"},)"
       R"("bad name":{"role":"whatever"},"eth2":{}}})",
       {{"eth0", {"wan", "Uplink", "ISP"}}, {"bad name", {"whatever", "", ""}}, {"eth2", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(kConfig, c.file);
    const auto got = appliance::readInterfaceRoles();
    ASSERT_EQ(got.size(), c.want.size());
    for (const auto& [name, want] : c.want) {
      ASSERT_TRUE(got.contains(name)) << name;
      EXPECT_EQ(got.at(name).role, want.role);
      EXPECT_EQ(got.at(name).label, want.label);
      EXPECT_EQ(got.at(name).description, want.description);
    }
  }
}

TEST_F(IfaceRolesTest, EditorRolesOverlayTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> config;
    RoleMap want;
    std::vector<std::string> logs;
  };
  const RoleMap fileOnly = {{"eth0", "wan"}, {"eth1", "lan"}, {"wg0", "vpn"}};
  const Case cases[] = {
      {"overrides, additions, and entries that change nothing",
       R"({"interfaces":{"eth0":{"role":"unassigned"},"eth1":{"role":"opt1"},)"
       R"("eth2":{"role":"dmz"},"eth3":{"role":""},"wg0":{"label":"tunnel"}}})",
       {{"eth0", "wan"}, {"eth1", "opt1"}, {"eth2", "dmz"}, {"wg0", "vpn"}}, {}},
      {"a stored name that cannot be quoted for nft is ignored",
       R"({"interfaces":{"eth\"0":{"role":"lan"},"x y":{"role":"unassigned"}}})", fileOnly,
       {"/etc/zyt/config.json: ignoring the role of interface \"eth\\\"0\": not a valid "
        "interface name"}},
      {"invalid configuration file: the file's roles", "[", fileOnly, {}},
      {"no configuration file: the file's roles", std::nullopt, fileOnly, {}},
  };
  root.write(kConf, "WAN_IF=eth0\nLAN_IF=eth1\nVPN_IFS=\"wg0\"\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    put(kConfig, c.config);
    EXPECT_EQ(effectiveIfaceRoles(), c.want);
    EXPECT_EQ(logs, c.logs);
  }
  ::unlink(root.path(kConf).c_str());
  put(kConfig, R"({"interfaces":{"eth7":{"role":"lan"}}})");
  EXPECT_EQ(effectiveIfaceRoles(), (RoleMap{{"eth7", "lan"}})) << "without the file";
}

}  // namespace
}  // namespace zyt::objects
