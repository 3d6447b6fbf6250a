#include "vpn/wireguard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/json.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::vpn {
namespace {

constexpr const char* kCfg = "/etc/zyt/config.json";

TEST(VpnSectionRead, DefaultsByHowMuchIsStored) {
  test::TempRoot root;
  struct Case {
    const char* doc;
    bool fullDefaults;  // the "vpn" key is absent or unusable
  } cases[] = {
      {R"({"other":1})", true},
      {R"({"vpn":null})", true},
      {R"({"vpn":{"wireguard":{"listen_port":"abc","enabled":true}}})", true},
      {"not json", true},
      {R"({"vpn":{}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    root.write(kCfg, c.doc);
    VPNConfig v = readVPNConfig();
    EXPECT_EQ(v.wireguard.interface, "wg0");
    EXPECT_EQ(v.wireguard.listen_port, 51820);
    EXPECT_EQ(v.wireguard.address, "10.10.0.1/24");
    EXPECT_EQ(v.wireguard.mtu, 1420);
    EXPECT_FALSE(v.wireguard.enabled);
    EXPECT_EQ(v.openvpn.instance, "zytvpn");
    EXPECT_EQ(v.openvpn.verb, 3);
    EXPECT_EQ(v.openvpn.push.redirect_gateway, c.fullDefaults);
    EXPECT_EQ(v.openvpn.push.block_outside_dns, c.fullDefaults);
    EXPECT_EQ(v.openvpn.ca.curve, c.fullDefaults ? "P-384" : "");
    EXPECT_EQ(v.openvpn.ca.next_serial, c.fullDefaults ? 2 : 0);
    EXPECT_EQ(v.openvpn.ca.crl_number, c.fullDefaults ? 1 : 0);
  }
  root.write(kCfg, R"({"vpn":{"wireguard":{"enabled":true,"mtu":0},"openvpn":{"verb":0,"port":0,"reneg_sec":0}}})");
  VPNConfig v = readVPNConfig();
  EXPECT_TRUE(v.wireguard.enabled);
  EXPECT_EQ(v.wireguard.mtu, 1420);
  EXPECT_EQ(v.openvpn.port, 1194);
  EXPECT_EQ(v.openvpn.reneg_sec, 3600);
}

// A section the reader cannot decode is never replaced by the defaults.
TEST(VpnSectionWrite, StrictReadAndRoundTrip) {
  test::TempRoot root;
  root.write(kCfg, R"({"vpn":{"wireguard":{"listen_port":"abc"},"openvpn":{"clients":[{"id":"c1"}]}},"keep":{"x":1}})",
             0644);
  VPNConfig v;
  Error err = readVPNConfigForUpdate(v);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("listen_port"), std::string::npos) << err.message();

  root.write(kCfg, R"({"keep":{"x":1}})", 0644);
  ASSERT_FALSE(readVPNConfigForUpdate(v));
  v.wireguard.private_key = "secret";
  v.wireguard.peers.push_back(WGPeer{.id = "p1", .name = "laptop", .allowed_ips = "10.10.0.2/32"});
  ASSERT_FALSE(writeVPNConfig(v));
  struct stat st {};
  ASSERT_EQ(stat(root.path(kCfg).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = root.read(kCfg);
  EXPECT_NE(text.find("\"keep\""), std::string::npos);
  EXPECT_NE(text.find("\"private_key\": \"secret\""), std::string::npos);
  VPNConfig back = readVPNConfig();
  ASSERT_EQ(back.wireguard.peers.size(), 1u);
  EXPECT_EQ(back.wireguard.peers[0].name, "laptop");
}

TEST(WgKeys, ValidityAndCanonicalForm) {
  std::string priv, pub, derived;
  ASSERT_FALSE(wgGenerateKeypair(priv, pub));
  EXPECT_EQ(priv.size(), 44u);
  ASSERT_FALSE(wgPublicKeyOf(priv, derived));
  EXPECT_EQ(derived, pub);
  const std::string b31 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";  // 31 bytes
  const std::string b33 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 33 bytes
  std::string urlSafe = pub;
  urlSafe[0] = '-';
  EXPECT_TRUE(wgValidKey("  " + pub + "\n"));
  EXPECT_TRUE(wgValidKey(pub.substr(0, 20) + "\n" + pub.substr(20)));
  EXPECT_EQ(wgCanonicalKey(pub.substr(0, 20) + "\n" + pub.substr(20)), pub);
  EXPECT_FALSE(wgValidKey(b31));
  EXPECT_FALSE(wgValidKey(b33));
  EXPECT_FALSE(wgValidKey(urlSafe));
}

TEST(WgSafeComment, LineBreaksAndLength) {
  EXPECT_EQ(wgSafeComment("a\r\nb"), "a  b");
  std::string longName(119, 'x');
  longName += "\xc3\xa9";  // a two-byte character across the cut
  longName += std::string(80, 'y');
  EXPECT_EQ(wgSafeComment(longName), std::string(119, 'x') + "\xc3");
}

TEST(WgValidatePeer, RefusalsInOrder) {
  std::string priv, pub;
  ASSERT_FALSE(wgGenerateKeypair(priv, pub));
  const std::vector<WGPeer> others{{.id = "o1", .name = "phone", .public_key = pub, .allowed_ips = "10.10.0.0/30"}};
  auto peer = [&](auto edit) {
    WGPeer p{.id = "me", .name = "laptop", .public_key = pub, .allowed_ips = "10.10.0.9/32"};
    edit(p);
    return p;
  };
  struct Case {
    WGPeer p;
    std::string want;  // "" accepts
  } cases[] = {
      {peer([](WGPeer&) {}), ""},
      {peer([](WGPeer& p) { p.name = " \t"; }), "peer name is required"},
      {peer([](WGPeer& p) { p.name = "a\nb"; }), "peer name must not contain line breaks"},
      {peer([](WGPeer& p) { p.public_key = "abc"; }), "invalid public key (expected base64-encoded 32 bytes)"},
      {peer([](WGPeer& p) { p.preshared_key = "abc"; }), "invalid preshared key"},
      {peer([](WGPeer& p) { p.endpoint = "1.2.3.4:51820\nPostUp = x"; }),
       "peer endpoint \"1.2.3.4:51820\\nPostUp = x\" must not contain line breaks"},
      {peer([](WGPeer& p) { p.endpoint = "vpn.example.net"; }),
       "peer endpoint \"vpn.example.net\" must be host:port or [IPv6]:port with a port of 1-65535"},
      {peer([](WGPeer& p) { p.endpoint = "[2001:db8::1]:51820"; }), ""},
      {peer([](WGPeer& p) { p.endpoint = "host.example:0"; }),
       "peer endpoint \"host.example:0\" must be host:port or [IPv6]:port with a port of 1-65535"},
      {peer([](WGPeer& p) { p.allowed_ips = "  "; }),
       "allowed_ips is required — it is how WireGuard authorises the peer"},
      {peer([](WGPeer& p) { p.allowed_ips = " , "; }), "allowed_ips contained no valid CIDR"},
      {peer([](WGPeer& p) { p.allowed_ips = "10.10.0.9/32, nope"; }), "allowed_ips \"nope\" is not a valid CIDR"},
      {peer([](WGPeer& p) { p.allowed_ips = "10.10.0.0/24"; }),
       "allowed_ips 10.10.0.0/24 covers the server's own tunnel address 10.10.0.1"},
      {peer([](WGPeer& p) { p.allowed_ips = "10.10.0.2/32"; }),
       "allowed_ips 10.10.0.2/32 overlaps peer \"phone\" (10.10.0.0/30) — overlapping ranges let either peer "
       "spoof the other"},
      {peer([](WGPeer& p) {
         p.id = "o1";
         p.allowed_ips = "10.10.0.2/32";
       }),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.name + "|" + c.p.endpoint + "|" + c.p.allowed_ips);
    Error err = wgValidatePeer(c.p, others, "10.10.0.1/24");
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
}

}  // namespace
}  // namespace zyt::vpn

namespace zyt::vpn {
namespace {

TEST(WgExecRunner, OutputAloneAndInterleaved) {
  test::StandIns stand;
  stand.addScript("wg", "read x; echo out1 $x; sleep 0.05; echo err1 >&2; sleep 0.05; echo out2; exit 3\n");
  stand.prependToPath();
  WGResult r = wgExecRunner({.name = "wg", .args = {"show"}, .stdin_data = "in"});
  EXPECT_EQ(r.stdout_text, "out1 in\nout2\n");
  EXPECT_EQ(r.combined, "out1 in\nerr1\nout2\n");
  EXPECT_EQ(r.error.message(), "exit status 3");
  EXPECT_EQ(stand.calls("wg"), (std::vector<std::vector<std::string>>{{"show"}}));
  // A name the tool table does not hold is refused, never run.
  EXPECT_EQ(wgExecRunner({.name = "sh", .args = {"-c", "exit 0"}}).error.message(),
            "sh is not a program of the tool table");
}

}  // namespace
}  // namespace zyt::vpn
