#pragma once
// Limits password guessing. Per client: once a client has failed
// `maxFailures` times within `window`, it is refused until its oldest counted
// failure is `window` old; a success clears its count. A client is its
// address in one spelling (see clientKey): an IPv6 client is its /64, which
// one LAN host owns whole. Attempts still running count against the limit, so
// parallel guesses cannot slip past it. The table holds at most
// `maxAddresses` clients: when it is full, the clients with nothing left to
// count go first, then the unlimited one whose last failure is the oldest,
// then the limited one nearest the end of its wait. So a table filled with
// limited clients still lets a newcomer in (the administrator from a fresh
// address is slowed only by the account's delay), and an early release buys
// the attacker nothing a fresh address of its own would not.
//
// Per account: guesses spread over many addresses are bounded in rate. Past
// its free failures within `window` (those counted and those running), each
// attempt on the account waits a delay before it is evaluated, growing with
// the failures up to `maxAccountDelayNs`, and while one waits out its delay
// every other attempt on the account is refused at once: one evaluation per
// delay, however many addresses guess. A client that holds a device token
// of the account (an earlier sign-in from it succeeded) is exempt: it is
// bound by its own address alone, so the administrator stays prompt while
// the account is under attack.
//
// The accounts a flood of names can reach stay counted: where the owner
// knows which names sign in (`accountOf`), every other name counts in one
// shared entry, and names that reach the same account share its entry. Where
// it does not, the table holds at most `maxAccounts` names and never forgets
// one with failures in the window for a newcomer: once full, new names share
// one overflow entry.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/guarded.h"

namespace zyt {

inline constexpr std::string_view kTooManyFailures = "too many failed sign-ins, try again later";

struct FailureLimiterOptions {
  size_t maxFailures = 10;
  int64_t windowNs = int64_t{300} * 1'000'000'000;
  size_t maxAddresses = 10000;
  // An account's failures that cost no delay (as many as one client may
  // make); each one more doubles it, from `accountDelayNs` up to
  // `maxAccountDelayNs`.
  size_t freeAccountFailures = 10;
  int64_t accountDelayNs = 250'000'000;
  int64_t maxAccountDelayNs = 4'000'000'000;
  size_t maxAccounts = 10000;
  // The account a user name as typed signs in to, as a key of the owner's;
  // nullopt: it signs in to none. Empty: every name may be an account.
  std::function<std::optional<std::string>(std::string_view)> accountOf;
  // Monotonic nanoseconds; empty: the steady clock.
  std::function<int64_t()> clock;
};

// The one spelling of a client's address that is counted: IPv4 (also
// IPv4-mapped) as dotted decimal, IPv6 as its /64, whatever port, brackets,
// zone, case or zero padding it was written with; a text that is no address
// is its own key.
std::string clientKey(std::string_view address);

class FailureLimiter {
 public:
  explicit FailureLimiter(FailureLimiterOptions options = {});

  // One sign-in attempt of a client. Counts nothing unless failed() or
  // succeeded() is called; its slot is released when it goes out of scope.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // False when the client must wait; then retryAfterSeconds() says how long.
    bool allowed() const { return retryAfter_ == 0; }
    int64_t retryAfterSeconds() const { return retryAfter_; }
    // How long an allowed attempt waits before it is evaluated.
    int64_t delayNs() const { return delay_; }
    void failed();
    void succeeded();

   private:
    friend class FailureLimiter;
    Attempt(FailureLimiter* limiter, std::string key, std::string account, bool holdsAccount,
            int64_t retryAfter, int64_t delay)
        : limiter_(limiter),
          key_(std::move(key)),
          account_(std::move(account)),
          holdsAccount_(holdsAccount),
          retryAfter_(retryAfter),
          delay_(delay) {}
    FailureLimiter* limiter_;
    std::string key_;
    std::string account_;
    bool holdsAccount_;  // counted among the account's running attempts
    int64_t retryAfter_;
    int64_t delay_;
  };

  // `account`: the user name as typed (empty: none); `trusted`: the client
  // holds a device token of that account.
  Attempt attempt(std::string_view address, std::string_view account = {}, bool trusted = false);
  // Clients held.
  size_t size();
  // The wait the account's next attempt would have.
  int64_t accountDelayNs(std::string_view account);

 private:
  enum class Outcome { None, Failed, Succeeded };
  struct Entry {
    std::vector<int64_t> failures;  // oldest first, all within the window
    size_t running = 0;
  };
  using Table = std::unordered_map<std::string, Entry>;
  struct Account {
    std::vector<int64_t> failures;  // oldest first
    size_t running = 0;
    int64_t busyUntil = 0;  // an attempt waits out its delay until then
  };
  using Accounts = std::unordered_map<std::string, Account>;

  int64_t now() const;
  void settle(const std::string& key, const std::string& account, bool holdsAccount,
              Outcome outcome);
  // The account's entry, made room for; `account` becomes the overflow
  // entry's key when there is none.
  Account* accountEntry(Accounts& accounts, std::string& account, int64_t t) const;
  void expire(std::vector<int64_t>& failures, int64_t t) const;
  // Room for one more client; false when every held one is mid-attempt.
  bool makeRoom(Table& table, int64_t t) const;
  std::string accountKey(std::string_view account) const;
  int64_t delayFor(size_t failures) const;

  FailureLimiterOptions options_;
  Guarded<Table> table_;
  Guarded<Accounts> accounts_;
};

}  // namespace zyt
