#include "vpn/wg_peers.h"

#include <gtest/gtest.h>

#include "support/api_call.h"
#include "support/json_text.h"
#include "support/temp_root.h"
#include "vpn/wireguard.h"
#include "fake_host.h"
#include "platform/json_value.h"

namespace zyt::vpn {
namespace {

using zyt::test::RefusalCase;
using zyt::test::SignedInCaller;

constexpr const char* kPeers = "/api/vpn/wireguard/peers";
constexpr const char* kCfg = "/etc/zyt/config.json";

class WgPeersRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write(kCfg, "{}\n", 0600);
    VPNConfig cfg = defaultVPNConfig();
    cfg.wireguard.endpoint = "203.0.113.5";
    ASSERT_FALSE(wgGenerateKeypair(cfg.wireguard.private_key, cfg.wireguard.public_key));
    ASSERT_FALSE(writeVPNConfig(cfg));
  }
  std::vector<std::string> storedAllowed() {
    std::vector<std::string> out;
    for (const auto& p : readVPNConfig().wireguard.peers) out.push_back(p.allowed_ips);
    return out;
  }
  zyt::test::TempRoot root;
  SignedInCaller api;
};

TEST_F(WgPeersRoute, AddListDelete) {
  auto res = api.call("POST", kPeers, R"({"name":"laptop","use_preshared_key":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  json::Value v = test::parseJson(res.body);
  const WGConfig wg = readVPNConfig().wireguard;
  ASSERT_EQ(wg.peers.size(), 1u);
  const WGPeer& stored = wg.peers[0];
  EXPECT_EQ(stored.allowed_ips, "10.10.0.2/32");
  EXPECT_TRUE(stored.enabled);
  EXPECT_TRUE(wgValidKey(stored.preshared_key));
  EXPECT_EQ(v["peer"]["preshared_key"], "********");
  EXPECT_EQ(v["peer"]["public_key"], stored.public_key);
  EXPECT_EQ(v["note"],
            "this configuration contains the client's private key and is shown ONCE — it is not stored and cannot "
            "be retrieved again");
  const std::string client = v["client_config"];
  const std::string privLine = client.substr(client.find("PrivateKey = ") + 13, 44);
  std::string derived;
  ASSERT_FALSE(wgPublicKeyOf(privLine, derived));
  EXPECT_EQ(derived, stored.public_key);
  EXPECT_EQ(client, "# ZYT OS — WireGuard client configuration\n# Peer: laptop\n[Interface]\nPrivateKey = " +
                        privLine +
                        "\nAddress = 10.10.0.2/32\nDNS = 10.10.0.1\nMTU = 1420\n\n[Peer]\nPublicKey = " +
                        wg.public_key + "\nPresharedKey = " + stored.preshared_key +
                        "\nEndpoint = 203.0.113.5:51820\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n");
  EXPECT_EQ(root.read(kCfg).find(privLine), std::string::npos);

  // The body's own key: no client file; its networks stored canonical.
  std::string priv, pub;
  ASSERT_FALSE(wgGenerateKeypair(priv, pub));
  res = api.call("POST", kPeers,
                 R"({"id":"mine","name":"phone","public_key":" )" + pub + R"(\n","allowed_ips":" 10.10.0.3/32 ,,192.168.77.0/24\n"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(test::parseJson(res.body).contains("client_config"));
  EXPECT_EQ(res.header("Cache-Control"), "");
  EXPECT_EQ(storedAllowed(), (std::vector<std::string>{"10.10.0.2/32", "10.10.0.3/32, 192.168.77.0/24"}));
  EXPECT_EQ(readVPNConfig().wireguard.peers[1].public_key, pub);

  res = api.call("GET", kPeers);
  ASSERT_EQ(res.status, 200);
  v = test::parseJson(res.body);
  ASSERT_EQ(v["peers"].size(), 2u);
  EXPECT_EQ(v["peers"][0]["preshared_key"], "********");
  EXPECT_FALSE(v["peers"][1].contains("preshared_key"));

  const std::string firstId = stored.id;
  res = api.call("DELETE", std::string(kPeers) + "?id=" + firstId);
  EXPECT_EQ(res.body, "{\"deleted\":\"" + firstId + "\",\"peers\":1}\n");
  res = api.call("POST", kPeers, R"({"name":"again"})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(storedAllowed(), (std::vector<std::string>{"10.10.0.3/32, 192.168.77.0/24", "10.10.0.2/32"}));

  EXPECT_EQ(api.call("PUT", kPeers).status, 405);
  EXPECT_EQ(api.call("GET", kPeers, "", false).status, 401);
}

// A peer saved while the tunnel cannot come up: saved, and the reply says
// what the apply failed at.
TEST_F(WgPeersRoute, AnApplyThatFailsIsNamedInTheReply) {
  VPNConfig cfg = readVPNConfig();
  cfg.wireguard.enabled = true;
  ASSERT_FALSE(writeVPNConfig(cfg));
  FakeHost fake;
  fake.set(&Host::wgHaveTools, [] { return true; });
  fake.set(&Host::wgRunner, [](const WGCommand& c) {
    const bool fails = c.name == "wg" || (c.name == "systemctl" && c.args.at(0) == "restart") ||
                       (c.name == "wg-quick" && c.args.at(0) == "up");
    return fails ? WGResult{.combined = "no tun\n", .error = Error("exit status 1")} : WGResult{};
  });
  const auto res = api.call("POST", kPeers, R"({"name":"laptop"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(test::parseJson(res.body)["warnings"],
            test::parseJson(R"([{"step":"wireguard apply","error":"wg-quick up: exit status 1: no tun"}])"));
  EXPECT_EQ(readVPNConfig().wireguard.peers.size(), 1u);
}

TEST_F(WgPeersRoute, RefusalsChangeNothing) {
  std::string priv, pub;
  ASSERT_FALSE(wgGenerateKeypair(priv, pub));
  ASSERT_EQ(api.call("POST", kPeers, R"({"id":"taken","name":"a","public_key":")" + pub + R"("})").status, 200);
  const std::string before = root.read(kCfg);
  auto body = [&](const std::string& extra) { return R"({"name":"n","public_key":")" + pub + "\"" + extra + "}"; };
  std::vector<RefusalCase> cases = {
      {"array", "POST", kPeers, "[]", 400, "invalid body"},
      {"null", "POST", kPeers, "null", 400, "invalid body"},
      {"wrong type", "POST", kPeers, R"({"name":1})", 400, "invalid body"},
      {"empty name", "POST", kPeers, R"({"name":" ","public_key":")" + pub + "\"}", 400, "peer name is required"},
      {"nul name", "POST", kPeers, R"({"name":"a\u0000","public_key":")" + pub + "\"}", 400,
       "peer name must not contain line breaks"},
      {"short key", "POST", kPeers, R"({"name":"n","public_key":"AAAA"})", 400,
       "invalid public key (expected base64-encoded 32 bytes)"},
      {"psk", "POST", kPeers, body(R"(,"preshared_key":"x")"), 400, "invalid preshared key"},
      {"no port", "POST", kPeers, body(R"(,"endpoint":"198.51.100.1")"), 400,
       "peer endpoint \"198.51.100.1\" must be host:port or [IPv6]:port with a port of 1-65535"},
      {"line feed", "POST", kPeers, body(R"(,"endpoint":"h:1\nPostUp = id")"), 400,
       "peer endpoint \"h:1\\nPostUp = id\" must not contain line breaks"},
      {"cidr", "POST", kPeers, body(R"(,"allowed_ips":"10.10.0.9")"), 400, "allowed_ips \"10.10.0.9\" is not a valid CIDR"},
      {"overlap", "POST", kPeers, body(R"(,"allowed_ips":"10.10.0.0/30")"), 400,
       "allowed_ips 10.10.0.0/30 covers the server's own tunnel address 10.10.0.1"},
      {"id in use", "POST", kPeers, body(R"(,"id":"taken")"), 400, "peer id \"taken\" is already in use"},
      {"delete no id", "DELETE", kPeers, "", 400, "missing id"},
      {"delete unknown", "DELETE", std::string(kPeers) + "?id=zz", "", 404, "peer not found"},
  };
  zyt::test::expectRefusals(api, cases, [&] { EXPECT_EQ(root.read(kCfg), before); });

  // What the server would put into a client file is checked before keys are made.
  struct ServerCase {
    const char* endpoint;
    std::vector<std::string> dns;
    std::string want;
  } servers[] = {
      {"", {}, "set the public endpoint — the host name or IP that clients dial — before adding peers. A client "
               "configuration without one cannot be imported, and it cannot be re-issued afterwards because the "
               "client's private key is never stored"},
      {"vpn.example.net\nPreUp = id", {}, "endpoint \"vpn.example.net\\nPreUp = id\" is not a host name, an IP address, host:port or [IPv6]:port"},
      {"vpn.example.net:0", {}, "endpoint \"vpn.example.net:0\" is not a host name, an IP address, host:port or [IPv6]:port"},
      {"203.0.113.5", {"1.1.1.1\nPreUp = id"}, "dns entry \"1.1.1.1\\nPreUp = id\" is not an IP address"},
  };
  for (const auto& s : servers) {
    SCOPED_TRACE(s.endpoint);
    VPNConfig cfg = readVPNConfig();
    cfg.wireguard.endpoint = s.endpoint;
    cfg.wireguard.dns = s.dns;
    ASSERT_FALSE(writeVPNConfig(cfg));
    const std::string saved = root.read(kCfg);
    auto res = api.call("POST", kPeers, R"({"name":"n"})");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, zyt::test::errorReply(s.want));
    EXPECT_EQ(root.read(kCfg), saved);
  }

  // A section the reader cannot decode is never written over.
  root.write(kCfg, R"({"vpn":{"wireguard":{"mtu":"big","endpoint":"h"}}})", 0600);
  auto res = api.call("POST", kPeers, R"({"name":"n"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find("mtu"), std::string::npos) << res.body;
  EXPECT_EQ(root.read(kCfg), R"({"vpn":{"wireguard":{"mtu":"big","endpoint":"h"}}})");
}

TEST(WgNextFreeAddress, EveryAddressOfAPeerNetworkIsTaken) {
  WGConfig wg = defaultVPNConfig().wireguard;
  wg.address = "10.10.0.1/29";
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) {
    std::string a;
    Error err = wgNextFreeAddress(wg, a);
    got.push_back(err ? err.message() : a);
    wg.peers.push_back(WGPeer{.allowed_ips = a});
  }
  EXPECT_EQ(got, (std::vector<std::string>{"10.10.0.2/32", "10.10.0.3/32", "10.10.0.4/32", "10.10.0.5/32",
                                            "10.10.0.6/32", "no free addresses left in 10.10.0.0/29 — enlarge the tunnel subnet"}));
  wg.address = "10.10.0.1/24";
  wg.peers = std::vector<WGPeer>{{.allowed_ips = " 10.10.0.0/30"}};
  std::string a;
  ASSERT_FALSE(wgNextFreeAddress(wg, a));
  EXPECT_EQ(a, "10.10.0.4/32");
  wg.address = "fd00::1/64";
  EXPECT_EQ(wgNextFreeAddress(wg, a).message(), "only IPv4 tunnel subnets are supported");
  wg.address = "10.10.0.1/24 ";
  EXPECT_EQ(wgNextFreeAddress(wg, a).message(), "server address is not valid CIDR");
}

TEST(WgClientFile, EndpointAndNetworks) {
  FakeHost fake;
  WGConfig wg = defaultVPNConfig().wireguard;
  struct Case {
    const char* endpoint;
    const char* want;
  } cases[] = {
      {"", "<firewall-public-ip>:51820"},       {"2001:db8::1", "[2001:db8::1]:51820"},
      {"[2001:db8::1]:4000", "[2001:db8::1]:4000"}, {"[2001:db8::1]", "[2001:db8::1]:51820"},
      {" vpn.example.net:443 ", "vpn.example.net:443"}, {"vpn.example.net", "vpn.example.net:51820"},
  };
  for (const auto& c : cases) {
    wg.endpoint = c.endpoint;
    EXPECT_EQ(wgClientEndpoint(wg), c.want);
  }
  EXPECT_EQ(wgClientAllowedIPs(wg), std::vector<std::string>{"0.0.0.0/0"});
  auto saved = host().wgLANNetworks;
  fake.set(&Host::wgLANNetworks, [] { return std::vector<std::string>{"10.10.0.0/24", "192.168.1.0/24"}; });
  wg.split_tunnel = true;
  EXPECT_EQ(wgClientAllowedIPs(wg), (std::vector<std::string>{"10.10.0.0/24", "192.168.1.0/24"}));
  wg.routes = std::vector<std::string>{" 172.16.5.9/16", "bad", "172.16.0.0/16"};
  EXPECT_EQ(wgClientAllowedIPs(wg), (std::vector<std::string>{"10.10.0.0/24", "172.16.0.0/16"}));
  fake.set(&Host::wgLANNetworks, saved);
}

}  // namespace
}  // namespace zyt::vpn
