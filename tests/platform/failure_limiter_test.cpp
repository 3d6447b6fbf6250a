#include "platform/failure_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zyt {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

class FailureLimiterTest : public ::testing::Test {
 protected:
  FailureLimiter make(size_t maxAddresses = 100) {
    return FailureLimiter({.maxAddresses = maxAddresses, .clock = [this] { return now; }});
  }
  // One finished attempt; false when it was refused.
  bool fail(FailureLimiter& l, const std::string& address) {
    auto a = l.attempt(address);
    if (!a.allowed()) return false;
    a.failed();
    return true;
  }
  int64_t now = 1000 * kSecond;
};

// Ten failures a second apart: refused until the first is five minutes old,
// then one more try, whose failure is refused again until the second ages out.
TEST_F(FailureLimiterTest, RefusesUntilTheOldestFailureLeavesTheWindow) {
  FailureLimiter l = make();
  for (int i = 0; i < 10; ++i, now += kSecond) ASSERT_TRUE(fail(l, "192.0.2.1")) << i;
  auto refused = l.attempt("192.0.2.1");
  EXPECT_FALSE(refused.allowed());
  EXPECT_EQ(refused.retryAfterSeconds(), 290);
  EXPECT_TRUE(l.attempt("192.0.2.2").allowed());

  now = 1000 * kSecond + 300 * kSecond - 1;
  EXPECT_EQ(l.attempt("192.0.2.1").retryAfterSeconds(), 1);
  now += 1;
  EXPECT_TRUE(fail(l, "192.0.2.1"));
  EXPECT_EQ(l.attempt("192.0.2.1").retryAfterSeconds(), 1);
  now += kSecond;
  EXPECT_TRUE(l.attempt("192.0.2.1").allowed());
}

TEST_F(FailureLimiterTest, ASuccessClearsTheCount) {
  FailureLimiter l = make();
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(fail(l, "a"));
  l.attempt("a").succeeded();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(fail(l, "a")) << i;
  EXPECT_FALSE(l.attempt("a").allowed());
  EXPECT_EQ(l.size(), 1u);
}

// Guesses sent in parallel are held against the limit while they run; one
// that ends without a verdict (a bad body) counts nothing.
TEST_F(FailureLimiterTest, RunningAttemptsCount) {
  FailureLimiter l = make();
  std::vector<FailureLimiter::Attempt> running;
  for (int i = 0; i < 10; ++i) {
    running.push_back(l.attempt("a"));
    ASSERT_TRUE(running.back().allowed());
  }
  EXPECT_FALSE(l.attempt("a").allowed());
  running.pop_back();
  EXPECT_TRUE(fail(l, "a"));
  running.clear();
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(fail(l, "a")) << i;
  EXPECT_FALSE(l.attempt("a").allowed());
}

// An attacker rotating addresses cannot grow the table: expired addresses
// go first, then the one whose last failure is the oldest.
TEST_F(FailureLimiterTest, TheTableStaysBounded) {
  FailureLimiter l = make(3);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(fail(l, "blocked"));
  now += kSecond;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(fail(l, "10.0.0." + std::to_string(i))) << i;
    EXPECT_LE(l.size(), 3u);
  }
  now += 300 * kSecond;
  EXPECT_TRUE(fail(l, "fresh"));
  EXPECT_EQ(l.size(), 1u);

  FailureLimiter held = make(2);
  std::vector<FailureLimiter::Attempt> running;
  running.push_back(held.attempt("x"));
  running.push_back(held.attempt("y"));
  EXPECT_FALSE(held.attempt("z").allowed()) << "no room while every address is mid-attempt";
  running.clear();
  EXPECT_TRUE(held.attempt("z").allowed());
}

}  // namespace
}  // namespace zyt
