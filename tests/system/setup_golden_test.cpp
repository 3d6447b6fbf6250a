// The files the wizard writes for daemons, against their golden cases: Kea's
// file judged by kea-dhcp4 -t, the networkd files by their text alone (networkd
// has no checker apart from its running daemon).
#include <gtest/gtest.h>

#include "support/golden.h"
#include "support/netns.h"
#include "support/traffic.h"
#include "system/setup_apply.h"
#include "system/system_fixture.h"

namespace zyt::system {
namespace {

class SetupGolden : public test::SystemRootTest, public ::testing::WithParamInterface<std::string> {
 protected:
  SetupCompleteRequest request(std::string_view generator) {
    root.write("/usr/share/zoneinfo/Europe/Berlin", "TZif");
    SetupCompleteRequest r;
    EXPECT_FALSE(json::unmarshal(test::readGolden(generator, GetParam(), "request.json"), r));
    const Error e = validateSetupRequest(r);
    EXPECT_FALSE(e) << e.message();
    return r;
  }
};

class KeaGolden : public SetupGolden {};
class NetworkdGolden : public SetupGolden {};

TEST_P(KeaGolden, MatchesAndKeaAccepts) {
  const SetupCompleteRequest r = request("kea_dhcp4");
  const std::string text = keaConfigText(r);
  EXPECT_TRUE(test::matchesGolden("kea_dhcp4", GetParam(), "kea-dhcp4.conf", text));

  std::string why;
  if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  // Kea checks that the interface it serves exists.
  ASSERT_FALSE(
      test::runTool({"ip", "link", "add", r.lan_interface, "type", "veth", "peer", "name", "peer0"}).error);
  root.write("/etc/kea/kea-dhcp4.conf", text);
  const RunResult check = test::runTool({"kea-dhcp4", "-t", root.path("/etc/kea/kea-dhcp4.conf")});
  EXPECT_FALSE(check.error) << test::describe(check);
}

TEST_P(NetworkdGolden, WrittenFilesMatch) {
  const SetupCompleteRequest r = request("setup_networkd");
  ASSERT_FALSE(writeNetworkdConfig(r));
  EXPECT_TRUE(test::matchesGolden("setup_networkd", GetParam(), "10-zyt-wan.network",
                                  root.read(kWanNetworkFile)));
  EXPECT_TRUE(test::matchesGolden("setup_networkd", GetParam(), "20-zyt-lan.network",
                                  root.read(kLanNetworkFile)));
}

INSTANTIATE_TEST_SUITE_P(Cases, KeaGolden, ::testing::ValuesIn(test::goldenCases("kea_dhcp4")),
                         test::goldenTestName);
INSTANTIATE_TEST_SUITE_P(Cases, NetworkdGolden,
                         ::testing::ValuesIn(test::goldenCases("setup_networkd")),
                         test::goldenTestName);

}  // namespace
}  // namespace zyt::system
