#include "firewall/objects/dns_stub.h"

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

#include "firewall/objects/alias_resolution.h"
#include "platform/files.h"
#include "platform/gotext.h"
#include "platform/log.h"
#include "platform/process.h"
#include "support/netns.h"
#include "support/temp_root.h"

extern char** environ;

namespace zyt::objects {
namespace {

using namespace std::chrono_literals;
using Clock = StubResolver::Clock;

// Names the local DNS server knows; every other name does not exist.
const std::vector<std::string> kServerData = {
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
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    if (!test::inIsolatedNetns()) GTEST_SKIP() << "not in a network namespace of our own";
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
    ASSERT_FALSE(r.error) << go::join(o.argv, " ") << ": " << r.error.message() << ": " << r.out;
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
    const auto ipAddr = go::parseIP(addr);
    const uint8_t* b = ipAddr->bytes16() + 12;
    const std::string want = fmt::format("{:02X}{:02X}{:02X}{:02X}:0035", b[3], b[2], b[1], b[0]);
    for (int i = 0; i < 100; ++i) {
      std::string table;
      if (!readFile("/proc/thread-self/net/udp", table) &&
          table.find(" " + want + " ") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::vector<std::string> logs;

 private:
  std::vector<pid_t> servers_;
};

struct Answer {
  std::vector<std::string> ips;
  std::string error;
};

Answer lookup(const StubResolver& r, const std::string& host,
              std::chrono::milliseconds limit = 2s) {
  Answer a;
  if (Error e = r.lookupIP(host, Clock::now() + limit, a.ips)) a.error = e.message();
  return a;
}

TEST_F(UpstreamDnsTest, IPLiteralsAreTheirOwnAnswerWithoutAQuery) {
  // No upstream has a route here, so any query would fail.
  const struct {
    const char* host;
    const char* want;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
  };
  for (const auto& c : cases) {
    const Answer a = lookup(bypassResolver(), c.host);
    EXPECT_EQ(a.error, "") << c.host;
    EXPECT_EQ(a.ips, std::vector<std::string>{c.want}) << c.host;
  }
}

TEST_F(UpstreamDnsTest, AnswersOfTheFirstUpstream) {
  localAddress("1.1.1.1");
  startDns("1.1.1.1");
  const struct {
    const char* host;
    std::vector<std::string> ips;
    const char* error;
  } cases[] = {
      {"a.test", {"192.0.2.10"}, ""},
      // Both families; IPv4 first, the only one with a route.
      {"dual.test", {"192.0.2.20", "2001:db8::20"}, ""},
      {"none.test", {}, "lookup none.test on 1.1.1.1:53: no such host"},
      // No search list, not even one from the environment: asked as written.
      {"a", {}, "lookup a on 1.1.1.1:53: no such host"},
  };
  // A search list from the environment must not count.
  const auto localDomain = test::getEnv("LOCALDOMAIN");
  test::setEnv("LOCALDOMAIN", "test");
  for (const auto& c : cases) {
    const Answer a = lookup(bypassResolver(), c.host);
    EXPECT_EQ(a.ips, c.ips) << c.host;
    EXPECT_EQ(a.error, c.error) << c.host;
  }
  test::setEnv("LOCALDOMAIN", localDomain);
}

TEST_F(UpstreamDnsTest, UnroutableUpstreamsAreSkippedInOrder) {
  // Only 8.8.8.8 has a route: 1.1.1.1 fails at connect time and is skipped.
  localAddress("8.8.8.8");
  startDns("8.8.8.8");
  std::string chosen;
  ASSERT_FALSE(bypassResolver().pickUpstream(chosen));
  EXPECT_EQ(chosen, "8.8.8.8:53");
  const Answer a = lookup(bypassResolver(), "dual.test");
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.ips, (std::vector<std::string>{"192.0.2.20", "2001:db8::20"}));
}

TEST_F(UpstreamDnsTest, NoRoutableUpstreamReportsTheFirstFailure) {
  const auto start = Clock::now();
  const Answer a = lookup(bypassResolver(), "a.test");
  EXPECT_LT(Clock::now() - start, 1s);  // nothing to wait for
  EXPECT_TRUE(a.ips.empty());
  EXPECT_EQ(a.error, "lookup a.test: dial udp 1.1.1.1:53: connect: network is unreachable");
}

TEST_F(UpstreamDnsTest, SilentUpstreamTimesOutAtTheDeadline) {
  // 1.1.1.1 is routable and wins the dial, but nothing ever answers; the
  // working server behind it is not asked.
  blackhole("1.1.1.1");
  localAddress("8.8.8.8");
  startDns("8.8.8.8");
  const auto start = Clock::now();
  const Answer a = lookup(bypassResolver(), "a.test");
  const auto took = Clock::now() - start;
  EXPECT_EQ(a.error, "lookup a.test on 1.1.1.1:53: i/o timeout");
  EXPECT_TRUE(a.ips.empty());
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3s);
}

TEST_F(UpstreamDnsTest, AliasNamesResolveInParallelSkippingBlanks) {
  localAddress("1.1.1.1");
  startDns("1.1.1.1");
  Alias alias;
  alias.name = "web";
  alias.type = "fqdn";
  alias.entries = {" a.test ", " ", "none.test", "dual.test", "192.0.2.5", "a.test"};
  EXPECT_EQ(resolveOneFQDNSkip(alias),
            (std::vector<std::string>{"192.0.2.10", "192.0.2.20", "2001:db8::20", "192.0.2.5",
                                      "192.0.2.10"}));
  EXPECT_EQ(logs, std::vector<std::string>{
                      R"(fqdn alias "web": could not resolve "none.test": lookup none.test on )"
                      R"(1.1.1.1:53: no such host)"});
}

TEST_F(UpstreamDnsTest, AliasNamesTimeOutTogether) {
  blackhole("1.1.1.1");
  Alias alias;
  alias.name = "slow";
  alias.type = "fqdn";
  alias.entries = {"a.test", "dual.test", "b.test"};
  const auto start = Clock::now();
  EXPECT_TRUE(resolveOneFQDNSkip(alias).empty());
  // Each name has 2 seconds of its own, all at the same time.
  EXPECT_LT(Clock::now() - start, 3500ms);
  EXPECT_EQ(logs.size(), 3u);
  for (const auto& line : logs) EXPECT_NE(line.find(": i/o timeout"), std::string::npos) << line;
}

}  // namespace
}  // namespace zyt::objects
