// The NAT table judged by the kernel with real packets. The test's own
// namespace is the firewall; a client and a server namespace hang off it by
// veth pairs, each routed through it:
//   client 192.0.2.2 -- 192.0.2.1 firewall 198.51.100.1 -- 198.51.100.2 server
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
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "firewall/iface_resolver.h"
#include "firewall/model/config_store.h"
#include "firewall/render_ruleset.h"
#include "firewall/ruleset_loader.h"
#include "platform/process.h"
#include "support/netns.h"
#include "support/temp_root.h"

namespace zyt::firewall {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToClient = "znatc0";
constexpr const char* kToServer = "znats0";
constexpr const char* kFirewallClientSide = "192.0.2.1";
constexpr const char* kFirewallServerSide = "198.51.100.1";
constexpr const char* kClientAddr = "192.0.2.2";
constexpr const char* kServerAddr = "198.51.100.2";
constexpr int kServed = 8080;  // the server's forwarded port
constexpr int kHidden = 9090;  // served too, but forwarded by no rule

RunResult run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  RunOptions o;
  o.argv = std::move(argv);
  o.stdinData = std::move(input);
  o.timeout = 20s;
  return runProcess(o);
}

std::string describe(const RunResult& r) { return r.error.message() + ": " + r.out + r.err; }

// Runs `fn` on a thread of its own inside the named namespace: sockets it
// makes stay in that namespace.
bool inNetns(const std::string& name, const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    const int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    entered = ::setns(ns, CLONE_NEWNET) == 0;
    ::close(ns);
    if (entered) fn();
  });
  t.join();
  return entered;
}

// The server: accepts on its ports and records the peer address of every
// connection it was handed.
class Server {
 public:
  bool open(const std::string& netns, std::string* why) {
    const bool entered = inNetns(netns, [&] {
      for (const int port : {kServed, kHidden}) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int one = 1;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(fd, 64) != 0) {
          *why = "listening on port " + std::to_string(port) + ": " + std::strerror(errno);
          if (fd >= 0) ::close(fd);
          return;
        }
        fds_.push_back(fd);
      }
    });
    if (!entered) *why = "entering the server namespace: " + std::string(std::strerror(errno));
    if (fds_.size() != 2) return false;
    loop_ = std::thread([this] { serve(); });
    return true;
  }

  ~Server() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    for (const int fd : fds_) ::close(fd);
  }

  // "198.51.100.1>8080" per connection, and forgets them. The accept loop
  // records a connection a moment after the client sees it open, so this
  // waits (briefly) for `expected` of them.
  std::vector<std::string> take(size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + (expected ? 2s : 200ms);
    std::unique_lock lk(mu_);
    changed_.wait_until(lk, deadline, [&] { return expected && seen_.size() >= expected; });
    return std::exchange(seen_, {});
  }

 private:
  void serve() {
    std::vector<pollfd> pfds;
    for (const int fd : fds_) pfds.push_back({fd, POLLIN, 0});
    while (!stop_) {
      if (::poll(pfds.data(), pfds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < pfds.size(); ++i) {
        if (!(pfds[i].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        for (int c; (c = ::accept4(pfds[i].fd, reinterpret_cast<sockaddr*>(&peer), &len,
                                   SOCK_CLOEXEC)) >= 0;
             len = sizeof peer) {
          char text[INET_ADDRSTRLEN] = {};
          ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
          {
            std::lock_guard lk(mu_);
            seen_.push_back(std::string(text) + ">" + std::to_string(i == 0 ? kServed : kHidden));
          }
          changed_.notify_all();
          ::close(c);
        }
      }
    }
  }

  std::vector<int> fds_;
  std::thread loop_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

// "open", "refused" or "timeout", as the client sees a connection attempt.
std::string connectFrom(const std::string& netns, const std::string& addr, int port) {
  std::string seen = "no namespace";
  inNetns(netns, [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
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
    seen = err == 0              ? "open"
           : err == ECONNREFUSED ? "refused"
           : err == ETIMEDOUT    ? "timeout"
                                 : std::strerror(err);
  });
  return seen;
}

class NATForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    for (const std::string& ns : std::vector<std::string>{client_, server_}) {
      const RunResult add = run({"ip", "netns", "add", ns});
      if (add.error) GTEST_SKIP() << "no named namespace: " << describe(add);
      made_.push_back(ns);
    }
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", kToClient, "type", "veth", "peer", "name", "eth0", "netns", client_},
        {"ip", "link", "add", kToServer, "type", "veth", "peer", "name", "eth0", "netns", server_},
        {"ip", "addr", "add", std::string(kFirewallClientSide) + "/24", "dev", kToClient},
        {"ip", "addr", "add", std::string(kFirewallServerSide) + "/24", "dev", kToServer},
        {"ip", "link", "set", kToClient, "up"},
        {"ip", "link", "set", kToServer, "up"},
        {"ip", "-n", client_, "link", "set", "lo", "up"},
        {"ip", "-n", client_, "addr", "add", std::string(kClientAddr) + "/24", "dev", "eth0"},
        {"ip", "-n", client_, "link", "set", "eth0", "up"},
        {"ip", "-n", client_, "route", "add", "default", "via", kFirewallClientSide},
        {"ip", "-n", server_, "link", "set", "lo", "up"},
        {"ip", "-n", server_, "addr", "add", std::string(kServerAddr) + "/24", "dev", "eth0"},
        {"ip", "-n", server_, "link", "set", "eth0", "up"},
        {"ip", "-n", server_, "route", "add", "default", "via", kFirewallServerSide},
    };
    for (const auto& argv : steps) {
      const RunResult r = run(argv);
      ASSERT_FALSE(r.error) << argv[0] << " " << argv[1] << " " << argv[2] << ": " << describe(r);
    }
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
    ASSERT_TRUE(server.open(server_, &why)) << why;
    ASSERT_TRUE(awaitRoute()) << "the client never reached the server without NAT";
    server.take(1);
  }

  void TearDown() override {
    for (const std::string& ns : made_) run({"ip", "netns", "del", ns});
  }

  // The links carry traffic a moment after they come up.
  bool awaitRoute() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (connectFrom(client_, kServerAddr, kServed) == "open") return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // As the loads of the service do it: both tables replaced whole.
  void load(const FirewallConfigV2& cfg) {
    const std::string script = renderFirewallNftV2(liveIfaceResolver{}, cfg);
    EXPECT_EQ(script.find("table inet zyt_nat") != std::string::npos, !cfg.nat.empty());
    const RunResult r = run({"nft", "-f", "-"}, atomicLoadText(script));
    ASSERT_FALSE(r.error) << describe(r) << "\n" << script;
  }

  static objects::NATRule natRule(std::string kind) {
    objects::NATRule r;
    r.id = "nat_" + kind;
    r.enabled = true;
    r.kind = std::move(kind);
    r.source.kind = r.destination.kind = "any";
    return r;
  }

  const std::string client_ = "zyt-natc-" + std::to_string(::getpid());
  const std::string server_ = "zyt-nats-" + std::to_string(::getpid());
  std::vector<std::string> made_;
  test::TempRoot root_;
  Server server;
};

TEST_F(NATForwardTest, PortForwardReachesTheServerAndNothingElse) {
  FirewallConfigV2 cfg = defaultFirewallConfig();
  objects::NATRule fwd = natRule("dnat");
  fwd.interface = kToClient;
  fwd.protocol = "tcp";
  fwd.dest_port = "8000";
  fwd.translated_address = kServerAddr;
  fwd.translated_port = std::to_string(kServed);
  cfg.nat = {fwd};
  ASSERT_NO_FATAL_FAILURE(load(cfg));

  EXPECT_EQ(connectFrom(client_, kFirewallClientSide, 8000), "open");
  EXPECT_EQ(server.take(1), std::vector<std::string>{std::string(kClientAddr) + ">8080"})
      << "the server sees the client itself";
  // The firewall's own address serves neither port; neither is forwarded.
  EXPECT_EQ(connectFrom(client_, kFirewallClientSide, kServed), "refused");
  EXPECT_EQ(connectFrom(client_, kFirewallClientSide, kHidden), "refused");
  EXPECT_EQ(server.take(0), std::vector<std::string>{});

  // A load without NAT rules takes the forward away.
  cfg.nat = {};
  ASSERT_NO_FATAL_FAILURE(load(cfg));
  EXPECT_EQ(connectFrom(client_, kFirewallClientSide, 8000), "refused");
  EXPECT_EQ(server.take(0), std::vector<std::string>{});
}

TEST_F(NATForwardTest, SourceNATShowsTheFirewallsAddress) {
  objects::NATRule snat = natRule("snat");
  snat.interface = kToServer;
  snat.source.kind = "network";
  snat.source.value = "192.0.2.0/24";
  for (const std::string& to : {std::string(kFirewallServerSide), std::string()}) {
    SCOPED_TRACE(to.empty() ? "masquerade" : "snat to " + to);
    FirewallConfigV2 cfg = defaultFirewallConfig();
    snat.translated_address = to;
    cfg.nat = {snat};
    ASSERT_NO_FATAL_FAILURE(load(cfg));
    EXPECT_EQ(connectFrom(client_, kServerAddr, kServed), "open");
    EXPECT_EQ(server.take(1),
              std::vector<std::string>{std::string(kFirewallServerSide) + ">8080"});
  }
}

}  // namespace
}  // namespace zyt::firewall
