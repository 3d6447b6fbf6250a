// One real OpenVPN handshake with the generated material: it catches
// extension faults that a plain chain check lets pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "support/netns.h"
#include "support/temp_root.h"
#include "support/traffic.h"
#include "support/wait.h"
#include "vpn/ovpn_ca.h"
#include "vpn/ovpn_crl.h"
#include "vpn/ovpn_pki_store.h"
#include "vpn/vpn_restore_check.h"
#include "ovpn_test_host.h"

namespace zyt::vpn {
namespace {

constexpr const char* kServerConf = R"(dev tun
proto udp
local 198.51.100.1
port 11940
topology subnet
server 203.0.113.0 255.255.255.0
dh none
ca ca.crt
cert server.crt
key server.key
tls-crypt tls-crypt.key
crl-verify crl.pem
verb 3
)";

std::string clientConf(const std::string& id) {
  return "client\ndev tun\nproto udp\nremote 198.51.100.1 11940\nnobind\nca ../ca.crt\n"
         "cert " + id + ".crt\nkey " + id + ".key\ntls-crypt ../tls-crypt.key\n"
         "remote-cert-tls server\nverify-x509-name zyt-openvpn-server name\n"
         "connect-retry 1\nverb 3\n";
}

struct Outcome {
  bool connected;
  std::string server, client;
};

// A server on the generated material and one client by the id's files,
// from the client namespace; whichever comes first: the client's tunnel, or
// the server's refusal.
Outcome attempt(const test::TempRoot& root, const test::ClientNetns& ns, const std::string& id,
                const char* tag) {
  EXPECT_FALSE(writeFile(ovpnPKIDir() + "/server.conf", kServerConf, 0600));
  EXPECT_FALSE(writeFile(ovpnClientDir() + "/client.conf", clientConf(id), 0600));
  Daemon server({"openvpn", "--cd", ovpnPKIDir(), "--config", "server.conf"},
                root.dir() + "/server-" + tag + ".log");
  EXPECT_TRUE(server.waitFor("Initialization Sequence Completed", test::kPatience))
      << server.output();
  Daemon cl({"ip", "netns", "exec", ns.name(), "openvpn", "--cd", ovpnClientDir(), "--config",
             "client.conf"},
            root.dir() + "/client-" + tag + ".log");
  bool ok = false;
  (void)test::waitUntil([&] {
    ok = cl.waitFor("Initialization Sequence Completed", std::chrono::seconds(0));
    return ok || server.waitFor("certificate revoked", std::chrono::seconds(0));
  });
  return Outcome{ok, server.output(), cl.output()};
}

class OvpnHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (lookPath("openvpn").empty() || !fileExists("/dev/net/tun")) GTEST_SKIP() << "no openvpn or tun";
    ASSERT_TRUE(test::enterPrivateNetns(&why)) << why;
    ns = std::make_unique<test::ClientNetns>("zyt-ovpnca-" + std::to_string(::getpid()));
    ASSERT_TRUE(ns->add(&why)) << why;
    ASSERT_TRUE(ns->link("ovs0", "198.51.100.1/24", "ovc0", "198.51.100.2/24", &why)) << why;
    OVPNPKIResult pki;
    ASSERT_FALSE(ovpnGeneratePKI({.endpoint = "198.51.100.1:11940"}, pki));
  }
  test::TempRoot root;
  std::unique_ptr<test::ClientNetns> ns;
};

TEST_F(OvpnHandshake, IssuedClientConnectsUntilRevoked) {
  OVPNIssued client;
  ASSERT_FALSE(ovpnIssueClient({.name = "road warrior", .clientID = "rw"}, client));

  const auto before = attempt(root, *ns, "rw", "live");
  EXPECT_TRUE(before.connected) << before.server << "\n----\n" << before.client;

  std::string serial;
  ASSERT_FALSE(ovpnRevokeClient("rw", serial));
  const auto after = attempt(root, *ns, "rw", "revoked");
  EXPECT_FALSE(after.connected) << after.client;
  EXPECT_NE(after.server.find("VERIFY ERROR"), std::string::npos) << after.server;
  EXPECT_NE(after.server.find("certificate revoked"), std::string::npos) << after.server;
}

// A client issued after a backup no longer gets in once the backup is
// restored; one the restored list holds still does.
TEST_F(OvpnHandshake, RestoreShutsOutClientsTheBackupDidNotHold) {
  OVPNIssued kept, late;
  ASSERT_FALSE(ovpnIssueClient({.name = "kept", .clientID = "kept"}, kept));
  ASSERT_FALSE(ovpnIssueClient({.name = "late", .clientID = "late"}, late));
  root.write("/etc/zyt/config.json", R"({"vpn":{"openvpn":{"clients":[{"id":"kept","name":"kept"}]}}})", 0600);
  const Error stepped = bringVPNInStepWithRestore();
  ASSERT_FALSE(stepped) << stepped.message();

  const auto refused = attempt(root, *ns, "late", "late");
  EXPECT_FALSE(refused.connected) << refused.client;
  EXPECT_NE(refused.server.find("certificate revoked"), std::string::npos) << refused.server;
  const auto admitted = attempt(root, *ns, "kept", "kept");
  EXPECT_TRUE(admitted.connected) << admitted.server << "\n----\n" << admitted.client;
}

}  // namespace
}  // namespace zyt::vpn
