#pragma once
// A network namespace of the test's own with DNS servers on chosen addresses
// (dnsmasq), for tests of the stub resolver and of what is resolved through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/log.h"
#include "platform/process.h"
#include "support/netns.h"
#include "support/wait.h"

extern char** environ;

namespace zyt::test {

// Names the local DNS server knows; every other name does not exist.
inline const std::vector<std::string> kServerData = {
    "--local=/#/",
    "--host-record=a.test,192.0.2.10",
    "--host-record=dual.test,192.0.2.20,2001:db8::20",
};

// A namespace of the test's own with one veth pair: v1 holds the addresses
// DNS servers listen on, v0 leads the routes into the void.
class UpstreamDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!enterPrivateNetns(&why)) GTEST_SKIP() << why;
    if (!inIsolatedNetns()) GTEST_SKIP() << "not in a network namespace of our own";
    ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
    ip({"link", "set", "v0", "up"});
    ip({"link", "set", "v1", "up"});
    // Answers point into 192.0.2.0/24; only IPv4 reaches them, which decides
    // the order of mixed answers.
    ip({"route", "add", "192.0.2.0/24", "dev", "v0"});
    setLogSink(
        [this](std::string_view line) { logs.emplace_back(line.substr(20, line.size() - 21)); });
  }
  void TearDown() override {
    setLogSink(nullptr);
    for (const pid_t pid : servers_) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  static void ip(std::vector<std::string> args) {
    RunOptions o;
    o.argv = {"ip"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.combinedOutput = true;
    const RunResult r = runProcess(o);
    ASSERT_FALSE(r.error) << text::join(o.argv, " ") << ": " << r.error.message() << ": " << r.out;
  }
  // A local address: reachable at once, and a server can listen on it.
  static void localAddress(const std::string& addr) {
    ip({"addr", "add", addr + "/32", "dev", "v1"});
  }
  // Routable, but whatever is sent there is dropped by the peer (wrong MAC).
  static void blackhole(const std::string& addr) {
    ip({"route", "add", addr + "/32", "dev", "v0"});
    ip({"neigh", "add", addr, "lladdr", "02:00:00:00:00:01", "dev", "v0", "nud", "permanent"});
  }

  // dnsmasq answering kServerData on addr:53, running until the test ends.
  void startDns(const std::string& addr) {
    std::vector<std::string> args = {"dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--user=root",
                                     "--pid-file",
                                     "--bind-interfaces",
                                     "--port=53",
                                     "--listen-address=" + addr};
    args.insert(args.end(), kServerData.begin(), kServerData.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "dnsmasq", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0) << "dnsmasq: " << errnoText(rc);
    servers_.push_back(pid);
    ASSERT_TRUE(listening(addr)) << "dnsmasq does not listen on " << addr;
  }

  // Waits for a UDP socket bound to addr:53 in this namespace.
  static bool listening(const std::string& addr) {
    const auto ipAddr = net::parseIP(addr);
    const uint8_t* b = ipAddr->bytes16() + 12;
    const std::string want = fmt::format("{:02X}{:02X}{:02X}{:02X}:0035", b[3], b[2], b[1], b[0]);
    return waitUntil([&] {
      std::string table;
      return !readFile("/proc/thread-self/net/udp", table) && table.find(" " + want + " ") != std::string::npos;
    });
  }

  std::vector<std::string> logs;

 private:
  std::vector<pid_t> servers_;
};

}  // namespace zyt::test
