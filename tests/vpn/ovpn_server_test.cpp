// The OpenVPN routes against the real server and a real client in a second
// namespace: what openvpn's option check lets pass (a profile that cannot
// connect, a fixed address handed out twice, a kill that names the wrong
// client) only shows here.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ovpn_test_host.h"
#include "platform/json_value.h"
#include "support/api_call.h"
#include "support/json_text.h"
#include "support/traffic.h"
#include "support/wait.h"
#include "vpn/ovpn_render.h"
#include "vpn/wireguard.h"

namespace zyt::vpn {
namespace {

using namespace std::chrono_literals;

class OvpnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (lookPath("openvpn").empty() || !fileExists("/dev/net/tun")) GTEST_SKIP() << "no openvpn or tun";
    if (!host.inNetns) GTEST_SKIP();
    std::string why;
    ASSERT_TRUE(ns.add(&why)) << why;
    ASSERT_TRUE(ns.link("ovs0", "198.51.100.1/24", "ovc0", "198.51.100.2/24", &why)) << why;
  }

  // Settings the client namespace can use: no pushed route or resolver changes.
  std::string settings(const std::string& tlsMode) const {
    return R"({"enabled":true,"endpoint":"198.51.100.1","port":11940,"tls_mode":")" + tlsMode +
           R"(","push":{"redirect_gateway":false,"block_outside_dns":false}})";
  }

  // The client with its profile, started in the client namespace.
  std::unique_ptr<Daemon> connect(const std::string& id, const std::string& tag) {
    auto res = api.call("GET", "/api/vpn/openvpn/clients/profile?id=" + id);
    EXPECT_EQ(res.status, 200) << res.body;
    const std::string path = host.root.dir() + "/" + tag + ".ovpn";
    host.root.write("/" + tag + ".ovpn", res.body, 0600);
    return std::make_unique<Daemon>(
        std::vector<std::string>{"ip", "netns", "exec", ns.name(), "openvpn", "--config", path},
        host.root.dir() + "/" + tag + ".log");
  }

  std::string create(const std::string& body) {
    auto res = api.call("POST", "/api/vpn/openvpn/clients", body);
    EXPECT_EQ(res.status, 200) << res.body;
    return test::parseJson(res.body)["client"].value("id", "");
  }

  OvpnTestHost host;
  zyt::test::ClientNetns ns{"zyt-ovpnsrv-" + std::to_string(::getpid())};
  zyt::test::SignedInCaller api;
};

TEST_F(OvpnServer, ProfilesConnectAndTheRoutesSeeThem) {
  auto pki = api.call("POST", "/api/vpn/openvpn/pki", R"({"cn":"My VPN","server_cn":"My VPN server"})");
  ASSERT_EQ(pki.status, 200) << pki.body;
  const std::string laptop = create(R"({"name":"Laptop 1"})");
  const std::string fixed = create(R"({"name":"fixed","static_ip":"10.8.0.2"})");

  auto put = api.call("PUT", "/api/vpn/openvpn", settings("tls-crypt"));
  ASSERT_EQ(put.status, 200) << put.body;
  ASSERT_EQ(test::parseJson(put.body)["applied"].value("state", ""), "up") << put.body;
  const std::string log = host.serverLog("zytvpn");
  ASSERT_TRUE(waitForText(log, "Initialization Sequence Completed", 10s)) << host.root.read("/etc/openvpn/server/zytvpn.conf");

  // A tls-crypt profile connects; the pool keeps clear of the fixed address.
  auto c1 = connect(laptop, "laptop");
  ASSERT_TRUE(c1->waitFor("Initialization Sequence Completed", test::kPatience)) << c1->output();
  EXPECT_NE(c1->output().find("10.8.0.3"), std::string::npos) << c1->output();

  // The real status file, as the status route reads it.
  json::Value st;
  (void)test::waitUntil([&] {
    st = test::parseJson(api.call("GET", "/api/vpn/openvpn/status").body);
    return st.value("connected_count", 0) == 1;
  });
  ASSERT_EQ(st.value("connected_count", 0), 1) << st.dump();
  EXPECT_EQ(st["service"]["active"], "active");
  EXPECT_EQ(st["clients"][0]["common_name"], "Laptop 1");
  EXPECT_EQ(st["clients"][0]["client_id"], laptop);
  EXPECT_EQ(st["clients"][0]["virtual_address"], "10.8.0.3");
  EXPECT_EQ(st["clients"][0]["real_address"].get<std::string>().rfind("198.51.100.2:", 0), 0u);
  EXPECT_FALSE(st.contains("error")) << st.dump();

  // kill over the real socket: the whole quoted name finds the client; a second kill finds none.
  auto k = api.call("POST", "/api/vpn/openvpn/clients/kill?id=" + laptop);
  EXPECT_EQ(k.body, "{\"killed\":true}\n");
  c1.reset();
  auto k2 = api.call("POST", "/api/vpn/openvpn/clients/kill?id=" + laptop);
  EXPECT_EQ(test::parseJson(k2.body)["error"], "ERROR: common name 'Laptop 1' not found") << k2.body;

  // A revoked client is refused at its next handshake, without a restart.
  auto rv = api.call("POST", "/api/vpn/openvpn/clients/revoke?id=" + laptop);
  ASSERT_EQ(rv.status, 200) << rv.body;
  EXPECT_EQ(test::parseJson(rv.body)["killed"], false);
  {
    const std::string profile = host.root.dir() + "/laptop.ovpn";
    Daemon again({"ip", "netns", "exec", ns.name(), "openvpn", "--config", profile},
                 host.root.dir() + "/laptop-again.log");
    EXPECT_TRUE(waitForText(log, "certificate revoked", 20s)) << again.output();
    EXPECT_FALSE(again.waitFor("Initialization Sequence Completed", 0ms));
  }

  // tls-auth, and the fixed address from the client-config directory.
  put = api.call("PUT", "/api/vpn/openvpn", settings("tls-auth"));
  ASSERT_EQ(put.status, 200) << put.body;
  ASSERT_TRUE(waitForText(log, "Initialization Sequence Completed", 10s));
  auto c2 = connect(fixed, "fixed");
  ASSERT_TRUE(c2->waitFor("Initialization Sequence Completed", test::kPatience)) << c2->output();
  EXPECT_NE(c2->output().find("10.8.0.2/24"), std::string::npos) << c2->output();

  // Stopped: the status route says so.
  auto stop = api.call("POST", "/api/vpn/openvpn/service", R"({"action":"stop"})");
  EXPECT_EQ(stop.status, 200);
  st = test::parseJson(api.call("GET", "/api/vpn/openvpn/status").body);
  EXPECT_EQ(st["error"], "openvpn-server@zytvpn is not running (inactive)") << st.dump();
  EXPECT_EQ(st["connected_count"], 0);
}

// A server bound to no single address answers from the address it was
// dialled at: the client takes replies only from the address it dialled,
// and the route back prefers the link's first one.
TEST_F(OvpnServer, UDPClientsReachEveryAddressOfTheServer) {
  const RunResult second = test::runTool({"ip", "addr", "add", "198.51.100.3/24", "dev", "ovs0"});
  ASSERT_FALSE(second.error) << test::describe(second);
  ASSERT_EQ(api.call("POST", "/api/vpn/openvpn/pki", R"({"cn":"My VPN"})").status, 200);
  const std::string laptop = create(R"({"name":"second uplink"})");
  auto put = api.call("PUT", "/api/vpn/openvpn",
                      R"({"enabled":true,"endpoint":"198.51.100.3","port":11940,)"
                      R"("push":{"redirect_gateway":false,"block_outside_dns":false}})");
  ASSERT_EQ(test::parseJson(put.body)["applied"].value("state", ""), "up") << put.body;
  ASSERT_TRUE(waitForText(host.serverLog("zytvpn"), "Initialization Sequence Completed", 10s));
  auto client = connect(laptop, "second");
  EXPECT_TRUE(client->waitFor("Initialization Sequence Completed", test::kPatience)) << client->output();
}

}  // namespace
}  // namespace zyt::vpn
