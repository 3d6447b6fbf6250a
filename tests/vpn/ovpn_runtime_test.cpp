#include "vpn/ovpn_runtime.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/files.h"
#include "support/api_call.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "vpn/ovpn_render.h"
#include "vpn/wireguard.h"

namespace zyt::vpn {
namespace {

// A management socket that greets, records the one command it gets and
// answers with `reply` (nothing at all for an empty reply).
class FakeMgmt {
 public:
  FakeMgmt(const std::string& path, std::string reply) {
    (void)mkdirAll(path.substr(0, path.rfind('/')), 0755);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << path;
    ::listen(fd_, 1);
    thread_ = std::thread([this, reply] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      const std::string hello = ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n";
      (void)!::write(c, hello.data(), hello.size());
      char buf[512];
      const ssize_t n = ::read(c, buf, sizeof(buf));
      if (n > 0) command.assign(buf, static_cast<size_t>(n));
      if (reply.empty()) {
        // Silent until the client gives up (or a minute has passed).
        pollfd p{c, POLLIN, 0};
        (void)::poll(&p, 1, 60000);
      } else {
        (void)!::write(c, reply.data(), reply.size());
      }
      ::close(c);
    });
  }
  ~FakeMgmt() {
    thread_.join();
    ::close(fd_);
  }
  std::string command;

 private:
  int fd_ = -1;
  std::thread thread_;
};

TEST(OvpnMgmt, KillAndItsAnswers) {
  test::TempRoot root;
  const std::string sock = ovpnMgmtSockFor("zytvpn");
  ASSERT_LT(sock.size(), 108u);
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"killed", ">CLIENT:ESTABLISHED,0\r\nSUCCESS: common name 'Laptop 1' found, 1 client(s) killed\r\n", ""},
      {"not connected", "ERROR: common name 'Laptop 1' not found\r\n", "ERROR: common name 'Laptop 1' not found"},
      {"stalled", "", "read " + sock + ": i/o timeout"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)removeFile(sock);
    FakeMgmt fake(sock, tc.reply);
    const auto start = std::chrono::steady_clock::now();
    const Error err = ovpnKillClient("zytvpn", "Laptop 1");
    EXPECT_EQ(err ? err.message() : "", tc.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // The whole name, quoted: the interface reads only the first word otherwise.
    EXPECT_EQ(fake.command, "kill \"Laptop 1\"\n");
  }
  (void)removeFile(sock);
  EXPECT_EQ(ovpnKillClient("zytvpn", "Laptop 1").message(),
            "the OpenVPN management socket is not available (" + sock + ") — is the server running?");
  EXPECT_EQ(ovpnKillClient("zytvpn", "a\"b").message(),
            "refusing to send an invalid common name to the management interface");
  std::string answer;
  EXPECT_EQ(ovpnMgmt("zytvpn", "status\nkill x", answer).message(), "management command must be a single line");
}

TEST(OvpnStatus, ParsesClientListInEitherSeparator) {
  OVPNClient rec;
  rec.id = "c1";
  rec.name = "laptop 1";
  const std::vector<OVPNClient> clients{rec};
  const std::string tabs =
      "TITLE\tOpenVPN 2.6\n"
      "CLIENT_LIST\tearly\t1.2.3.4:1\n"
      "HEADER\tCLIENT_LIST\tCommon Name\tReal Address\tVirtual Address\tVirtual IPv6 Address\tBytes Received\t"
      "Bytes Sent\tConnected Since\tConnected Since (time_t)\tUsername\tClient ID\tPeer ID\tData Channel Cipher\r\n"
      "CLIENT_LIST\tLaptop 1\t198.51.100.2:5000\t10.8.0.2\t\t100\t200\t2025-12-15 10:00:00\t1765792800\tUNDEF\t0\t0\t"
      "AES-256-GCM\n"
      "CLIENT_LIST\tother\t198.51.100.3:5000\t10.8.0.3\t\tx\t5\t2025-12-15 10:00:00\t0\tbob\t1\t1\t\n"
      "HEADER\tROUTING_TABLE\tVirtual Address\tCommon Name\n"
      "ROUTING_TABLE\t10.8.0.2\tLaptop 1\n"
      "CLIENT_LIST\tnotime\t198.51.100.4:5000\t10.8.0.4\n"
      "END\n";
  std::string commas = tabs;
  for (auto& ch : commas)
    if (ch == '\t') ch = ',';
  for (const std::string& text : {tabs, commas}) {
    const auto got = parseOVPNStatus(text, clients);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(json::marshal(got[0]),
              "{\"common_name\":\"Laptop 1\",\"client_id\":\"c1\",\"real_address\":\"198.51.100.2:5000\","
              "\"virtual_address\":\"10.8.0.2\",\"bytes_received\":100,\"bytes_sent\":200,"
              "\"connected_since\":1765792800,\"connected_secs\":" +
                  std::to_string(got[0].connected_secs) + ",\"data_cipher\":\"AES-256-GCM\"}");
    EXPECT_GT(got[0].connected_secs, 0);
    // time_t 0: the text column in local time (UTC here).
    EXPECT_EQ(got[1].connected_since, 1765792800);
    EXPECT_EQ(got[1].bytes_received, 0);
    EXPECT_EQ(got[1].username, "bob");
    EXPECT_EQ(got[1].client_id, "");
    EXPECT_EQ(got[2].connected_since, 0);
    EXPECT_EQ(got[2].connected_secs, 0);
  }
}

class OvpnServiceRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("/etc/zyt/config.json", "{}\n", 0600);
    bin.add("systemctl", "");
    bin.prependToPath();
  }
  test::TempRoot root;
  test::StandIns bin;
  test::SignedInCaller api;
};

TEST_F(OvpnServiceRoute, StopStartAndRefusals) {
  auto res = api.call("POST", "/api/vpn/openvpn/service", R"({"action":"stop"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            "{\"applied\":{\"state\":\"down\",\"instance\":\"zytvpn\",\"unit\":\"openvpn-server@zytvpn\"},"
            "\"note\":\"the service is stopped. It starts again on the next save or reboot while OpenVPN is "
            "enabled.\"}\n");
  EXPECT_EQ(bin.calls("systemctl"), (std::vector<std::vector<std::string>>{{"stop", "openvpn-server@zytvpn"}}));
  struct Case {
    const char* body;
    int status;
    std::string error;
  };
  for (const Case& tc : std::vector<Case>{
           {R"({"action":"start"})", 400, "the OpenVPN server is disabled — enable it first"},
           {R"({"action":"reload"})", 400, "action must be start, stop or restart"},
           {R"(["stop"])", 400, "invalid body"},
           {R"({"action":1})", 400, "invalid body"},
       }) {
    res = api.call("POST", "/api/vpn/openvpn/service", tc.body);
    EXPECT_EQ(res.status, tc.status) << tc.body;
    EXPECT_EQ(res.body, test::errorReply(tc.error)) << tc.body;
  }
  EXPECT_EQ(api.call("GET", "/api/vpn/openvpn/service").status, 405);
  EXPECT_EQ(api.call("POST", "/api/vpn/openvpn/service", R"({"action":"stop"})", false).status, 401);
  EXPECT_EQ(bin.calls("systemctl").size(), 1u);
}

TEST_F(OvpnServiceRoute, PreviewShowsTheStoredSettings) {
  VPNConfig cfg = defaultVPNConfig();
  cfg.openvpn.port = 11940;
  ASSERT_FALSE(writeVPNConfig(cfg));
  const auto res = api.call("GET", "/api/vpn/openvpn/server.conf");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  EXPECT_EQ(res.body, renderOVPNServerConf(cfg.openvpn));
  EXPECT_FALSE(root.exists("/etc/openvpn/server/zytvpn.conf"));
}

}  // namespace
}  // namespace zyt::vpn
