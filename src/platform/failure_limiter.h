#pragma once
// Limits password guessing per client address: once an address has failed
// `maxFailures` times within `window`, it is refused until its oldest counted
// failure is `window` old; a success clears its count. Attempts still running
// count against the limit, so parallel guesses cannot slip past it. The table
// holds at most `maxAddresses` addresses: when it is full, the addresses
// with nothing left to count go first, then the one whose last failure is
// the oldest, so an attacker rotating addresses cannot grow it.
#include <cstddef>
#include <cstdint>
#include <functional>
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
  // Monotonic nanoseconds; empty: the steady clock.
  std::function<int64_t()> clock;
};

class FailureLimiter {
 public:
  explicit FailureLimiter(FailureLimiterOptions options = {});

  // One sign-in attempt of an address. Counts nothing unless failed() or
  // succeeded() is called; its slot is released when it goes out of scope.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // False when the address must wait; then retryAfterSeconds() says how long.
    bool allowed() const { return retryAfter_ == 0; }
    int64_t retryAfterSeconds() const { return retryAfter_; }
    void failed();
    void succeeded();

   private:
    friend class FailureLimiter;
    Attempt(FailureLimiter* limiter, std::string address, int64_t retryAfter)
        : limiter_(limiter), address_(std::move(address)), retryAfter_(retryAfter) {}
    FailureLimiter* limiter_;
    std::string address_;
    int64_t retryAfter_;
  };

  Attempt attempt(std::string address);
  // Addresses held.
  size_t size();

 private:
  enum class Outcome { None, Failed, Succeeded };
  struct Entry {
    std::vector<int64_t> failures;  // oldest first, all within the window
    size_t running = 0;
  };
  using Table = std::unordered_map<std::string, Entry>;

  int64_t now() const;
  void settle(const std::string& address, Outcome outcome);
  void expire(Entry& e, int64_t t) const;
  // Room for one more address; false when every held address is mid-attempt.
  bool makeRoom(Table& table, int64_t t) const;

  FailureLimiterOptions options_;
  Guarded<Table> table_;
};

}  // namespace zyt
