// The compiled policy judged by the kernel with real packets: a client
// namespace, joined to the test's own namespace by a veth pair, opens TCP
// connections to ports the test listens on, under both default policies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firewall/model/config_store.h"
#include "firewall/iface_resolver.h"
#include "firewall/render_ruleset.h"
#include "platform/process.h"
#include "support/netns.h"
#include "support/temp_root.h"

namespace zyt {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFirewallIf = "zfw0";
constexpr const char* kClientIf = "zcl0";
constexpr const char* kFirewallAddr = "192.0.2.1";

RunResult run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  RunOptions o;
  o.argv = std::move(argv);
  o.stdinData = std::move(input);
  o.timeout = 20s;
  return runProcess(o);
}

std::string describe(const RunResult& r) {
  return r.error.message() + ": " + r.out + r.err;
}

// Accepts and closes connections on each port until destroyed. The sockets
// are made by the constructor, so they live in the caller's namespace.
class Listeners {
 public:
  bool open(const std::vector<int>& ports, std::string* why) {
    for (const int port : ports) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const int one = 1;
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, kFirewallAddr, &sa.sin_addr);
      if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
          ::listen(fd, 64) != 0) {
        *why = "listening on port " + std::to_string(port) + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
      }
      fds_.push_back(fd);
    }
    loop_ = std::thread([this] { serve(); });
    return true;
  }

  ~Listeners() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    for (const int fd : fds_) ::close(fd);
  }

 private:
  void serve() {
    std::vector<pollfd> pfds;
    for (const int fd : fds_) pfds.push_back({fd, POLLIN, 0});
    while (!stop_) {
      if (::poll(pfds.data(), pfds.size(), 100) <= 0) continue;
      for (const pollfd& p : pfds) {
        if (!(p.revents & POLLIN)) continue;
        for (int c; (c = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(c);
      }
    }
  }

  std::vector<int> fds_;
  std::thread loop_;
  std::atomic<bool> stop_{false};
};

// What a client sees when connecting to each port: "open", "refused" (a
// reset or an ICMP error) or "timeout" (the SYN was dropped). A thread of our
// own moves into the client's namespace, so no program is needed there.
std::map<int, std::string> connectFrom(const std::string& netnsPath,
                                       const std::vector<int>& ports) {
  std::map<int, std::string> seen;
  std::thread client([&] {
    const int ns = ::open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      seen[0] = std::string("entering the client namespace: ") + std::strerror(errno);
      if (ns >= 0) ::close(ns);
      return;
    }
    ::close(ns);
    for (const int port : ports) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, kFirewallAddr, &sa.sin_addr);
      int err = 0;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) == 1) {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        } else {
          err = ETIMEDOUT;
        }
      }
      ::close(fd);
      seen[port] = err == 0              ? "open"
                   : err == ECONNREFUSED ? "refused"
                   : err == ETIMEDOUT    ? "timeout"
                                         : std::strerror(err);
    }
  });
  client.join();
  return seen;
}

class PacketFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    // The client side needs a namespace of its own, reachable by name.
    const RunResult add = run({"ip", "netns", "add", client_});
    if (add.error) GTEST_SKIP() << "no named namespace for the client: " << describe(add);
    clientMade_ = true;

    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", kFirewallIf, "type", "veth", "peer", "name", kClientIf, "netns",
         client_},
        {"ip", "addr", "add", std::string(kFirewallAddr) + "/24", "dev", kFirewallIf},
        {"ip", "link", "set", kFirewallIf, "up"},
        {"ip", "-n", client_, "link", "set", "lo", "up"},
        {"ip", "-n", client_, "addr", "add", "192.0.2.2/24", "dev", kClientIf},
        {"ip", "-n", client_, "link", "set", kClientIf, "up"},
    };
    for (const auto& argv : steps) {
      const RunResult r = run(argv);
      ASSERT_FALSE(r.error) << joined(argv) << ": " << describe(r);
    }
    // The veth interface is the LAN, so the fixed management accepts name it.
    root_.write("/etc/zyt/interfaces.conf", std::string("LAN_IF=") + kFirewallIf + "\n");
    ASSERT_TRUE(listeners_.open(kPorts, &why)) << why;
  }

  void TearDown() override {
    if (clientMade_) run({"ip", "netns", "del", client_});
  }

  static std::string joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const std::string& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
  }

  std::map<int, std::string> probe() const {
    return connectFrom("/run/netns/" + client_, kPorts);
  }

  // The link takes a moment to carry traffic after both ends come up.
  bool awaitLink() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (probe() == allOpen()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static std::map<int, std::string> allOpen() {
    std::map<int, std::string> m;
    for (const int p : kPorts) m[p] = "open";
    return m;
  }

  static firewall::FirewallRuleV2 tcpRule(std::string id, std::string action, int64_t port) {
    firewall::FirewallRuleV2 r;
    r.id = std::move(id);
    r.enabled = true;
    r.position = port;
    r.action = std::move(action);
    r.quick = true;
    r.direction = "in";
    r.ip_version = "ipv4";
    r.protocol = "tcp";
    r.source.kind = "any";
    r.destination.kind = "any";
    r.destination_port = firewall::PortSpec{.kind = "single", .port = port};
    return r;
  }

  // 80 is a management port the fixed LAN accepts let through whatever the
  // user rules say; 8004 is named by no rule and so meets the default policy.
  static inline const std::vector<int> kPorts = {80, 8001, 8002, 8003, 8004};

  const std::string client_ = "zyt-pkt-" + std::to_string(::getpid());
  bool clientMade_ = false;
  test::TempRoot root_;
  Listeners listeners_;
};

TEST_F(PacketFilterTest, UserRulesAndFixedAcceptsUnderBothDefaultPolicies) {
  ASSERT_TRUE(awaitLink()) << "the client never reached the listeners without a ruleset";

  firewall::FirewallConfigV2 cfg = firewall::defaultFirewallConfig();
  cfg.rules = {tcpRule("blk-mgmt", "block", 80), tcpRule("blk", "block", 8001),
               tcpRule("pass", "pass", 8002), tcpRule("rej", "reject", 8003)};

  const struct {
    std::string inputPolicy;
    std::map<int, std::string> want;
  } cases[] = {
      {"accept",
       {{80, "open"}, {8001, "timeout"}, {8002, "open"}, {8003, "refused"}, {8004, "open"}}},
      {"drop",
       {{80, "open"}, {8001, "timeout"}, {8002, "open"}, {8003, "refused"}, {8004, "timeout"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input policy " + c.inputPolicy);
    cfg.default_policy["input"] = c.inputPolicy;
    const std::string script = firewall::renderFirewallNftV2(firewall::liveIfaceResolver{}, cfg);
    const RunResult flush = run({"nft", "flush", "ruleset"});
    ASSERT_FALSE(flush.error) << describe(flush);
    const RunResult load = run({"nft", "-f", "-"}, script);
    ASSERT_FALSE(load.error) << describe(load) << "\n" << script;
    EXPECT_EQ(probe(), c.want) << script;
  }
}

}  // namespace
}  // namespace zyt
