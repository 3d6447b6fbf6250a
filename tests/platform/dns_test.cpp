#include "platform/dns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/temp_root.h"
#include "support/upstream_dns.h"

namespace zyt {
namespace {

using namespace std::chrono_literals;
using Clock = StubResolver::Clock;
using test::UpstreamDnsTest;

// The upstream list the FQDN aliases use.
const StubResolver& bypassResolver() {
  static const StubResolver r({"1.1.1.1:53", "8.8.8.8:53", "9.9.9.9:53"});
  return r;
}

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
  const Answer a = lookup(bypassResolver(), "a.test", 60s);
  EXPECT_LT(Clock::now() - start, 30s);  // nothing to wait for: well before the deadline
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
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace zyt
