// Golden cases of the VPN's daemon files, each judged by the daemon's own
// reader: the OpenVPN server file by openvpn's option parser, the resolver
// include by unbound-checkconf.
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "support/golden.h"
#include "support/temp_root.h"
#include "vpn/ovpn_render.h"
#include "vpn/vpn_dns.h"
#include "vpn_test_host.h"

namespace zyt::vpn {
namespace {

template <class Record>
Record inputOf(std::string_view generator, const std::string& name) {
  Record r;
  EXPECT_FALSE(json::decodeFirst(zyt::test::readGolden(generator, name, "input.json"), r)) << name;
  return r;
}

// The tool's combined output when it refuses the file, else "".
std::string refusal(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  o.combinedOutput = true;
  const RunResult r = runProcess(o);
  return r.error ? r.error.message() + ": " + r.out : "";
}

class OvpnServerConfGolden : public ::testing::TestWithParam<std::string> {};

// Paths in the file are the system's own: no root is set while rendering.
TEST_P(OvpnServerConfGolden, RendersAndOpenVPNParsesIt) {
  if (lookPath("openvpn").empty()) GTEST_SKIP() << "no openvpn";
  const std::string text = renderOVPNServerConf(fillOVPNDefaults(inputOf<OVPNConfig>("ovpn_server_conf", GetParam())));
  EXPECT_TRUE(zyt::test::matchesGolden("ovpn_server_conf", GetParam(), "server.conf", text));
  zyt::test::TempRoot root;
  const std::string path = root.dir() + "/server.conf";
  ASSERT_FALSE(writeFile(path, text, 0600));
  EXPECT_EQ(refusal({"openvpn", "--config", path, "--show-ciphers"}), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, OvpnServerConfGolden,
                         ::testing::ValuesIn(zyt::test::goldenCases("ovpn_server_conf")),
                         zyt::test::goldenTestName);

class VpnUnboundIncludeGolden : public ::testing::TestWithParam<std::string> {};

// The apply itself runs the real unbound-checkconf on the test root's main
// configuration, which includes the drop-in directory.
TEST_P(VpnUnboundIncludeGolden, WrittenAndAcceptedByUnbound) {
  test::WgTestHost host;
  WGConfig wg = inputOf<WGConfig>("vpn_unbound_include", GetParam());
  fillWGDefaults(wg);
  ASSERT_FALSE(applyVPNDNS(wg));
  EXPECT_TRUE(zyt::test::matchesGolden("vpn_unbound_include", GetParam(), "zyt-vpn.conf",
                                       host.root.read(vpnUnboundConf)));
}

INSTANTIATE_TEST_SUITE_P(Cases, VpnUnboundIncludeGolden,
                         ::testing::ValuesIn(zyt::test::goldenCases("vpn_unbound_include")),
                         zyt::test::goldenTestName);

}  // namespace
}  // namespace zyt::vpn
