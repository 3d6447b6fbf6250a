#include "platform/failure_limiter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace zyt {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;

class FailureLimiterTest : public ::testing::Test {
 protected:
  FailureLimiter make(size_t maxAddresses = 100) {
    return FailureLimiter({.maxAddresses = maxAddresses, .clock = [this] { return now; }});
  }
  // One finished attempt; false when it was refused.
  bool fail(FailureLimiter& l, const std::string& address, const std::string& account = {}) {
    auto a = l.attempt(address, account);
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

// Every spelling of one client is one key: a limited client gets no fresh
// budget from a port, brackets, a zone, case, padding or the mapped form,
// and an IPv6 client is its whole /64.
TEST(ClientKey, EverySpellingOfOneClientIsOneKey) {
  const struct {
    const char* spelling;
    const char* key;
  } cases[] = {
      {"198.51.100.5", "198.51.100.5"},
      {"198.51.100.05", "198.51.100.5"},
      {"198.051.100.005", "198.51.100.5"},
      {" 198.51.100.5 ", "198.51.100.5"},
      {"198.51.100.5:4444", "198.51.100.5"},
      {"198.51.100.5%eth0", "198.51.100.5"},
      {"::ffff:198.51.100.5", "198.51.100.5"},
      {"::FFFF:c633:6405", "198.51.100.5"},
      {"[::ffff:198.51.100.5]:80", "198.51.100.5"},
      {"2001:db8:1:2::7", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::7", "2001:db8:1:2::/64"},
      {"2001:0db8:0001:0002:0000:0000:0000:0007", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::7]", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::7]:51234", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::7%lan0", "2001:db8:1:2::/64"},
      {"[fe80::1%25lan0]:80", "fe80::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::7", "2001:db8:1:3::/64"},
      // No address: the text is its own key.
      {"unknown", "unknown"},
      {"198.51.100.256", "198.51.100.256"},
      {"198.51.100.0005", "198.51.100.0005"},
      {"[2001:db8::1", "[2001:db8::1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clientKey(c.spelling), c.key) << c.spelling;
}

TEST_F(FailureLimiterTest, OneClientInAnySpellingSharesOneBudget) {
  for (const auto& [first, spellings] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"198.51.100.5",
            {"198.51.100.05", "::ffff:198.51.100.5", "198.51.100.5:4444", "[::ffff:198.51.100.5]"}},
           {"2001:db8:1:2::1",
            {"2001:db8:1:2::2", "2001:DB8:1:2:0:0:0:0001", "[2001:db8:1:2::3]:80",
             "2001:db8:1:2::4%wlan0"}},
       }) {
    FailureLimiter l = make();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(fail(l, first)) << first;
    for (const auto& s : spellings) EXPECT_FALSE(l.attempt(s).allowed()) << s;
  }
}

// Clients rotating addresses cannot grow the table, nor push a limited
// client out of it while unlimited ones are held: expired clients go first,
// then the unlimited one whose last failure is the oldest.
TEST_F(FailureLimiterTest, TheTableStaysBoundedAndKeepsLimitedClients) {
  FailureLimiter l = make(3);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(fail(l, "192.0.2.99"));
  now += kSecond;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(fail(l, "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250))) << i;
    EXPECT_LE(l.size(), 3u);
  }
  EXPECT_FALSE(l.attempt("192.0.2.99").allowed()) << "a limited client outlives the rotation";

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

// A table full of limited clients still lets every newcomer in, the
// administrator from a fresh address too: the limited client nearest the end
// of its wait makes room. The limited clients kept stay refused, and only
// attempts all still running make a newcomer wait (a second).
TEST_F(FailureLimiterTest, AFullTableStillLetsNewcomersIn) {
  const struct {
    const char* name;
    size_t slots;
    size_t limited;  // clients with ten failures, each a second after the last
    size_t running;  // clients mid-attempt
  } states[] = {
      {"ten thousand limited /64s", 10000, 10000, 0},
      {"limited and mid-attempt", 4, 3, 1},
      {"every slot mid-attempt", 3, 0, 3},
  };
  const struct {
    const char* name;
    std::string address;  // empty: the limited client that waits least
  } newcomers[] = {
      {"a new IPv4 address", "192.0.2.1"},
      {"a new /64", "2001:db8:ffff:1::5"},
      {"the loopback", "127.0.0.1"},
      {"a limited client itself", ""},
  };
  for (const auto& st : states) {
    for (const auto& nc : newcomers) {
      SCOPED_TRACE(std::string(st.name) + " / " + nc.name);
      if (nc.address.empty() && st.limited == 0) continue;
      now = 1000 * kSecond;
      FailureLimiter l = make(st.slots);
      auto client = [](size_t i) {
        return "2001:db8:" + std::to_string(i / 1000) + ":" + std::to_string(i % 1000) + "::1";
      };
      for (size_t i = 0; i < st.limited; ++i) {
        for (int f = 0; f < 10; ++f) ASSERT_TRUE(fail(l, client(i), "user" + std::to_string(i)));
        if (i % 100 == 0) now += kSecond;
      }
      std::vector<FailureLimiter::Attempt> running;
      for (size_t i = 0; i < st.running; ++i) running.push_back(l.attempt("198.51.100." + std::to_string(i)));
      ASSERT_EQ(l.size(), st.slots);

      const std::string who = nc.address.empty() ? client(st.limited - 1) : nc.address;
      auto a = l.attempt(who, "admin");
      if (st.limited == 0) {
        EXPECT_FALSE(a.allowed());
        EXPECT_EQ(a.retryAfterSeconds(), 1);
      } else if (nc.address.empty()) {
        EXPECT_FALSE(a.allowed()) << "a held limited client is still refused";
        EXPECT_EQ(a.retryAfterSeconds(), 300);
      } else {
        ASSERT_TRUE(a.allowed());
        EXPECT_EQ(a.delayNs(), 0) << "the admin account has no failures";
        a.succeeded();
        EXPECT_TRUE(l.attempt(client(0)).allowed()) << "the one nearest its end made room";
        EXPECT_FALSE(l.attempt(client(st.limited - 1)).allowed()) << "the others stay limited";
      }
      EXPECT_LE(l.size(), st.slots);
    }
  }
}

// Guesses spread over addresses slow every attempt on the account, the
// right password's too, by a wait that doubles up to a few seconds; a
// success ends the wait.
TEST_F(FailureLimiterTest, AnAccountsFailuresFromAnyAddressSlowItsAttempts) {
  FailureLimiter l = make(1000);
  const struct {
    int failures;  // so far, each from an address of its own
    int64_t wait;
  } steps[] = {{0, 0},          {10, 0},          {11, 250 * kMs}, {12, 500 * kMs},
               {13, 1 * kSecond}, {14, 2 * kSecond}, {15, 4 * kSecond}, {40, 4 * kSecond}};
  int done = 0;
  for (const auto& s : steps) {
    for (; done < s.failures; ++done, now += 4 * kSecond) {
      ASSERT_TRUE(fail(l, "10.1." + std::to_string(done / 250) + "." + std::to_string(done % 250),
                       "Admin"));
    }
    EXPECT_EQ(l.accountDelayNs("admin"), s.wait) << s.failures;
    EXPECT_EQ(l.accountDelayNs("other"), 0);
  }
  auto right = l.attempt("192.0.2.50", "admin");
  ASSERT_TRUE(right.allowed());
  EXPECT_EQ(right.delayNs(), 4 * kSecond);
  right.succeeded();
  EXPECT_EQ(l.accountDelayNs("admin"), 0);

  // The window forgets them as it does a client's.
  for (int i = 0; i < 12; ++i, now += kSecond) ASSERT_TRUE(fail(l, "10.2.0." + std::to_string(i), "admin"));
  EXPECT_EQ(l.accountDelayNs("admin"), 500 * kMs);
  now += 300 * kSecond;
  EXPECT_EQ(l.accountDelayNs("admin"), 0);

  // A refused client waits for nothing; an attempt without a name is not slowed.
  for (int i = 0; i < 15; ++i, now += 4 * kSecond) ASSERT_TRUE(fail(l, "10.3.0." + std::to_string(i), "admin"));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(fail(l, "192.0.2.60"));
  EXPECT_FALSE(l.attempt("192.0.2.60", "admin").allowed());
  auto unnamed = l.attempt("192.0.2.61");
  EXPECT_TRUE(unnamed.allowed());
  EXPECT_EQ(unnamed.delayNs(), 0);
}

// A directory finds one account for every spelling its search matches
// alike: a spelling of its own must not be a fresh bound.
TEST_F(FailureLimiterTest, EverySpellingOfANameSharesItsBound) {
  FailureLimiter l = make(1000);
  for (int i = 0; i < 15; ++i, now += 4 * kSecond) {
    ASSERT_TRUE(fail(l, "10.4.0." + std::to_string(i), "alice smith"));
  }
  for (const char* same : {"alice smith", "alice smith ", " alice smith", "\talice  smith", "ALICE Smith"}) {
    EXPECT_EQ(l.accountDelayNs(same), 4 * kSecond) << '"' << same << '"';
  }
  for (const char* other : {"alicesmith", "alice smit", "alice_smith"}) {
    EXPECT_EQ(l.accountDelayNs(other), 0) << '"' << other << '"';
  }
}

// While one attempt on an account waits out its delay, every other one from
// any address is refused at once with the time left; attempts running count
// as failures, so a burst cannot pass the free ones. A client holding the
// account's device token is bound by its own address alone.
TEST_F(FailureLimiterTest, OneEvaluationPerDelayWhateverTheAddresses) {
  FailureLimiter l = make(1000);
  std::vector<FailureLimiter::Attempt> burst;
  for (int i = 0; i < 10; ++i) {
    burst.push_back(l.attempt("10.4.0." + std::to_string(i), "admin"));
    ASSERT_TRUE(burst.back().allowed());
    EXPECT_EQ(burst.back().delayNs(), 0);
  }
  auto eleventh = l.attempt("10.4.1.0", "admin");
  ASSERT_TRUE(eleventh.allowed());
  EXPECT_EQ(eleventh.delayNs(), 0) << "ten failures cost nothing";
  auto waiting = l.attempt("10.4.1.1", "admin");
  ASSERT_TRUE(waiting.allowed());
  EXPECT_EQ(waiting.delayNs(), 250 * kMs);
  for (const char* other : {"10.4.1.2", "2001:db8:9::1", "10.4.0.0"}) {
    auto refused = l.attempt(other, "ADMIN");
    EXPECT_FALSE(refused.allowed()) << other;
    EXPECT_EQ(refused.retryAfterSeconds(), 1) << other;
  }
  auto trusted = l.attempt("10.4.1.3", "admin", true);
  ASSERT_TRUE(trusted.allowed());
  EXPECT_EQ(trusted.delayNs(), 0);
  trusted.succeeded();
  EXPECT_EQ(l.accountDelayNs("admin"), 500 * kMs) << "a trusted success leaves the others' count";
  EXPECT_TRUE(l.attempt("10.4.1.4", "someone-else").allowed());

  now += 250 * kMs;
  waiting.failed();
  for (auto& a : burst) a.failed();
  eleventh.failed();
  auto next = l.attempt("10.4.1.5", "admin");
  ASSERT_TRUE(next.allowed());
  EXPECT_EQ(next.delayNs(), 500 * kMs) << "twelve failures";
  now += 400 * kMs;
  auto refused = l.attempt("10.4.1.6", "admin");
  EXPECT_FALSE(refused.allowed());
  EXPECT_EQ(refused.retryAfterSeconds(), 1);
  now += 100 * kMs;
  EXPECT_TRUE(l.attempt("10.4.1.7", "admin").allowed()) << "its delay is over";
}

// The attacker of the account from 10,001 /64s, each guess from a /64 of its
// own and every refused one tried again at once, over a minute: the guesses
// evaluated stay within 60, and the administrator's attempts with a device
// token every few seconds are all let through without a wait.
TEST_F(FailureLimiterTest, ManyNetworksGetFewEvaluatedGuessesAMinute) {
  FailureLimiter l({.clock = [this] { return now; }});
  struct Pending {
    FailureLimiter::Attempt attempt;
    int64_t due;
  };
  std::vector<std::unique_ptr<Pending>> waiting;
  size_t evaluated = 0, refused = 0, next = 0;
  const int64_t start = now;
  for (; now < start + 60 * kSecond; now += 10 * kMs) {
    // Those whose delay is over are evaluated, and fail.
    std::erase_if(waiting, [&](const std::unique_ptr<Pending>& p) {
      if (p->due > now) return false;
      p->attempt.failed();
      ++evaluated;
      return true;
    });
    for (int i = 0; i < 5; ++i, ++next) {
      const size_t net = next % 10001;
      auto a = l.attempt("2001:db8:" + std::to_string(net / 1000) + ":" + std::to_string(net % 1000) + "::1",
                         "admin");
      if (!a.allowed()) {
        ++refused;
        continue;
      }
      const int64_t due = now + a.delayNs();
      waiting.push_back(std::make_unique<Pending>(Pending{std::move(a), due}));
    }
    if ((now - start) % (5 * kSecond) == 0) {
      auto admin = l.attempt("192.0.2.7", "admin", true);
      ASSERT_TRUE(admin.allowed()) << (now - start) / kMs << " ms";
      EXPECT_EQ(admin.delayNs(), 0);
      admin.succeeded();
    }
  }
  std::printf("evaluated %zu, refused %zu in a minute\n", evaluated + waiting.size(), refused);
  EXPECT_LE(evaluated + waiting.size(), 60u);
  EXPECT_GT(refused, 25000u);
}

// A flood of names, each failing once from an address of its own, never
// makes the table forget an account's failures: where every name may be an
// account, a full table keeps those with failures and newcomers share one
// overflow entry; where the owner knows its accounts, names that open none
// share one entry and the names of one account share its bound.
TEST_F(FailureLimiterTest, AFloodOfNamesNeverForgetsAnAccountsFailures) {
  const auto knownAccounts = [](std::string_view name) -> std::optional<std::string> {
    if (name == "admin" || name == "tovex") return "the-account";
    return std::nullopt;
  };
  const struct {
    const char* name;
    std::function<std::optional<std::string>(std::string_view)> accountOf;
    std::vector<std::string> guessed;  // the account's names, guessed in turn
  } cases[] = {
      {"any name an account", nullptr, {"admin"}},
      {"accounts known", knownAccounts, {"admin"}},
      {"accounts known, two names", knownAccounts, {"admin", "tovex"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    now = 1000 * kSecond;
    FailureLimiter l({.maxAddresses = 100000, .maxAccounts = 50, .accountOf = k.accountOf,
                      .clock = [this] { return now; }});
    int address = 0;
    auto from = [&] { ++address; return "10.9." + std::to_string(address / 250) + "." + std::to_string(address % 250); };
    for (int i = 0; i < 12; ++i, now += 4 * kSecond) {
      ASSERT_TRUE(fail(l, from(), k.guessed[i % k.guessed.size()])) << i;
    }
    const int64_t delay = l.accountDelayNs(k.guessed.front());
    EXPECT_EQ(delay, 500 * kMs) << "twelve failures, whichever name";
    for (const std::string& n : k.guessed) EXPECT_EQ(l.accountDelayNs(n), delay) << n;
    // Ten thousand junk names, each failing when let through.
    size_t refused = 0;
    for (int i = 0; i < 10000; ++i) {
      auto a = l.attempt(from(), "junk" + std::to_string(i));
      if (!a.allowed()) {
        ++refused;
        continue;
      }
      a.failed();
      if (i % 100 == 0) now += kMs;
    }
    EXPECT_EQ(l.accountDelayNs(k.guessed.front()), delay) << "the account's failures are kept";
    auto next = l.attempt(from(), k.guessed.front());
    ASSERT_TRUE(next.allowed());
    EXPECT_EQ(next.delayNs(), delay);
    EXPECT_GT(refused, 9000u) << "the junk shares one bound";
    next.failed();
    now += 300 * kSecond;
    EXPECT_EQ(l.accountDelayNs(k.guessed.front()), 0);
    EXPECT_TRUE(l.attempt(from(), "newcomer").allowed()) << "room again once the window passed";
  }
}

}  // namespace
}  // namespace zyt
