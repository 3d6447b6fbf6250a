// Golden cases of the VPN's daemon files, each judged by the daemon's own
// reader: the OpenVPN server file by openvpn's option parser, the WireGuard
// server file by wg loading it into a live interface, the resolver include
// by unbound-checkconf.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/golden.h"
#include "support/temp_root.h"
#include "vpn/ovpn_render.h"
#include "vpn/vpn_dns.h"
#include "vpn/wg_apply.h"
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
  root.write("/server.conf", text, 0600);
  EXPECT_EQ(refusal({"openvpn", "--config", path, "--show-ciphers"}), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, OvpnServerConfGolden,
                         ::testing::ValuesIn(zyt::test::goldenCases("ovpn_server_conf")),
                         zyt::test::goldenTestName);

// The values of the file's "<key> = " lines, sorted.
std::vector<std::string> valuesOf(const std::string& text, std::string_view key) {
  std::vector<std::string> out;
  const std::string head = std::string(key) + " = ";
  for (const std::string& line : text::split(text, "\n")) {
    if (line.starts_with(head)) out.push_back(line.substr(head.size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class WgConfGolden : public ::testing::TestWithParam<std::string> {};

// wg-quick strips its own keys, and the rest is loaded into an interface of
// the user-space implementation: the interface then holds the file's key and
// exactly its peers.
TEST_P(WgConfGolden, RendersAndWireGuardLoadsIt) {
  if (lookPath("wg").empty() || lookPath("wg-quick").empty() || ::access("/usr/bin/wireguard-go", X_OK) != 0 ||
      ::access("/dev/net/tun", R_OK | W_OK) != 0)
    GTEST_SKIP() << "no wg, wg-quick, wireguard-go or /dev/net/tun";
  std::string text;
  ASSERT_FALSE(renderWGConf(inputOf<WGConfig>("wg_conf", GetParam()), text));
  EXPECT_TRUE(zyt::test::matchesGolden("wg_conf", GetParam(), "wg0.conf", text));

  test::WgTestHost host;
  ASSERT_TRUE(host.inNetns);
  // wg-quick takes the interface name from the file name.
  const std::string path = host.root.path("/etc/wireguard/" + host.iface + ".conf");
  host.root.write("/etc/wireguard/" + host.iface + ".conf", text, 0600);
  host.sh("wg-userspace " + host.iface);
  host.sh("/usr/bin/wg-quick strip " + path + " > " + path + ".stripped && wg setconf " + host.iface + " " +
          path + ".stripped");
  EXPECT_EQ(text::trimSpace(host.sh("wg show " + host.iface + " private-key")), valuesOf(text, "PrivateKey").at(0));
  std::vector<std::string> peers = text::fields(host.sh("wg show " + host.iface + " peers"));
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers, valuesOf(text, "PublicKey"));
}

INSTANTIATE_TEST_SUITE_P(Cases, WgConfGolden, ::testing::ValuesIn(zyt::test::goldenCases("wg_conf")),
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
