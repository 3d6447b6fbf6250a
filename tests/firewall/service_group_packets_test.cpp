// A service group of TCP and UDP members under a rule of both protocols,
// judged by the kernel: each member's port is matched on its own protocol
// only. The test's namespace is the firewall; a client hangs off it:
//   client 192.0.2.2 -- 192.0.2.1 firewall
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "firewall/compiler/iface_resolver.h"
#include "firewall/compiler/render_ruleset.h"
#include "firewall/ruleset_loader.h"
#include "model/config_store.h"
#include "support/firewall_builders.h"
#include "support/netns.h"
#include "support/temp_root.h"
#include "support/traffic.h"
#include "support/wait.h"

namespace zyt::firewall {
namespace {

constexpr const char* kToClient = "zsgc0";
constexpr const char* kFirewallAddr = "192.0.2.1";
constexpr int kTcpMember = 7400;
constexpr int kUdpMember = 5353;

// A UDP socket of ours on one port, counting what reaches it.
class UdpSink {
 public:
  explicit UdpSink(int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, kFirewallAddr, &sa.sin_addr);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~UdpSink() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;
  bool bound() const { return bound_; }
  // Whether a datagram arrives within the wait (then drains what came).
  bool received() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 500) != 1) return false;
    char buf[2048];
    while (::recv(fd_, buf, sizeof buf, 0) > 0) {
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class ServiceGroupPackets : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    if (!client_.add(&why)) GTEST_SKIP() << "no named namespace: " << why;
    ASSERT_TRUE(client_.link(kToClient, std::string(kFirewallAddr) + "/24", "eth0",
                             "192.0.2.2/24", &why))
        << why;
    ASSERT_TRUE(tcp_.open(kFirewallAddr, {kTcpMember, kUdpMember}, &why)) << why;
    ASSERT_TRUE(test::waitUntil([&] { return connect(kTcpMember) == "open"; }));
    tcp_.take(1);
  }

  std::string connect(int port) const {
    return test::connectOne(client_.path(), kFirewallAddr, port);
  }

  void load(const FirewallConfigV2& cfg) {
    const std::string script = renderFirewallNftV2(LiveIfaceResolver{}, cfg);
    const RunResult r = test::runTool({"nft", "-f", "-"}, atomicLoadText(script));
    ASSERT_FALSE(r.error) << test::describe(r) << "\n" << script;
  }

  test::ClientNetns client_{"zyt-sgc-" + std::to_string(::getpid())};
  test::TempRoot root_;
  test::TcpListeners tcp_;
};

// A block of {TCP 7400, UDP 5353} stops those two and no other pairing of
// the ports and protocols, whether the rule says tcp/udp or any.
TEST_F(ServiceGroupPackets, EachMemberIsMatchedOnItsOwnProtocol) {
  UdpSink udpAtTcpPort(kTcpMember);
  UdpSink udpAtUdpPort(kUdpMember);
  ASSERT_TRUE(udpAtTcpPort.bound() && udpAtUdpPort.bound());
  FirewallConfigV2 cfg = defaultFirewallConfig();
  cfg.services = {test::service("rtps", "tcp", std::to_string(kTcpMember)),
                  test::service("mdns", "udp", std::to_string(kUdpMember))};
  objects::ServiceGroup group;
  group.id = "sg_mixed";
  group.name = "mixed";
  group.members = {"rtps", "mdns"};
  cfg.service_groups = {group};
  for (const char* protocol : {"tcp/udp", "any"}) {
    SCOPED_TRACE(protocol);
    cfg.rules = {test::quickV4Rule("r_block", [&](FirewallRuleV2& r) {
      r.action = "block";
      r.protocol = protocol;
      r.service_group = "mixed";
      r.interfaces = {kToClient};
    })};
    ASSERT_NO_FATAL_FAILURE(load(cfg));
    EXPECT_EQ(connect(kTcpMember), "timeout") << "a member";
    EXPECT_EQ(connect(kUdpMember), "open") << "TCP at the UDP member's port";
    EXPECT_EQ(tcp_.take(1), std::vector<std::string>{"192.0.2.2>5353"});
    ASSERT_EQ(test::sendUdpFrom(client_.path(), kFirewallAddr, kTcpMember, 1, 16), "");
    EXPECT_TRUE(udpAtTcpPort.received()) << "UDP at the TCP member's port";
    ASSERT_EQ(test::sendUdpFrom(client_.path(), kFirewallAddr, kUdpMember, 1, 16), "");
    EXPECT_FALSE(udpAtUdpPort.received()) << "a member";
  }
}

}  // namespace
}  // namespace zyt::firewall
