#include "platform/failure_limiter.h"

#include <algorithm>
#include <chrono>

#include "platform/netaddr.h"

namespace zyt {

namespace {

// Failures kept per account: enough to reach any delay the options allow.
constexpr size_t kAccountFailuresKept = 64;
// A user name longer than this counts as its first bytes.
constexpr size_t kAccountKeyBytes = 256;
// Keys of the account table: a name or an owner's account behind its own
// prefix, and the one entry that names with no room, or no account, share.
constexpr std::string_view kNamePrefix = "name:";
constexpr std::string_view kOwnedPrefix = "account:";
constexpr std::string_view kSharedKey = "shared";

int64_t secondsUp(int64_t ns) { return std::max<int64_t>(1, (ns + 999'999'999) / 1'000'000'000); }

}  // namespace

std::string clientKey(std::string_view address) {
  const auto ip = net::parseLooseIP(address);
  if (!ip) return std::string(address);
  if (ip->is4()) return ip->str();
  uint8_t b[16];
  std::copy_n(ip->bytes16(), 16, b);
  std::fill(b + 8, b + 16, 0);
  return net::IPNet{net::IP::fromBytes16(b), 64, 128}.str();
}

FailureLimiter::FailureLimiter(FailureLimiterOptions options) : options_(std::move(options)) {}

int64_t FailureLimiter::now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void FailureLimiter::expire(std::vector<int64_t>& failures, int64_t t) const {
  const auto live = std::find_if(failures.begin(), failures.end(),
                                 [&](int64_t f) { return t - f < options_.windowNs; });
  failures.erase(failures.begin(), live);
}

bool FailureLimiter::makeRoom(Table& table, int64_t t) const {
  if (table.size() < options_.maxAddresses) return true;
  for (auto it = table.begin(); it != table.end();) {
    expire(it->second.failures, t);
    it = it->second.failures.empty() && it->second.running == 0 ? table.erase(it) : std::next(it);
  }
  if (table.size() < options_.maxAddresses) return true;
  // The unlimited client whose last failure is the oldest; else the limited
  // one nearest the end of its wait.
  auto victim = table.end();
  auto limited = table.end();
  for (auto it = table.begin(); it != table.end(); ++it) {
    const Entry& e = it->second;
    if (e.running != 0) continue;
    if (e.failures.size() >= options_.maxFailures) {
      if (limited == table.end() || e.failures.front() < limited->second.failures.front()) limited = it;
    } else if (victim == table.end() || e.failures.back() < victim->second.failures.back()) {
      victim = it;
    }
  }
  if (victim == table.end()) victim = limited;
  if (victim == table.end()) return false;
  table.erase(victim);
  return true;
}

std::string FailureLimiter::accountKey(std::string_view account) const {
  if (options_.accountOf) {
    const std::optional<std::string> owned = options_.accountOf(account);
    return owned ? std::string(kOwnedPrefix) + *owned : std::string(kSharedKey);
  }
  // A directory matches a name without regard to case, to spaces around it
  // or to how many stand between its words: so does the bound, or each
  // spelling would get failures of its own.
  std::string key(kNamePrefix);
  bool space = false;
  for (const unsigned char c : account.substr(0, kAccountKeyBytes)) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && key.size() > kNamePrefix.size()) key.push_back(' ');
    space = false;
    key.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return key;
}

int64_t FailureLimiter::delayFor(size_t failures) const {
  if (failures <= options_.freeAccountFailures) return 0;
  int64_t d = options_.accountDelayNs;
  for (size_t i = options_.freeAccountFailures + 1; i < failures && d < options_.maxAccountDelayNs;
       ++i) {
    d *= 2;
  }
  return std::min(d, options_.maxAccountDelayNs);
}

FailureLimiter::Account* FailureLimiter::accountEntry(Accounts& accounts, std::string& account,
                                                      int64_t t) const {
  if (auto it = accounts.find(account); it != accounts.end()) return &it->second;
  if (accounts.size() >= options_.maxAccounts) {
    // Names nobody signs in with make room; one with failures in the window
    // is kept, and a newcomer shares the overflow entry instead.
    for (auto it = accounts.begin(); it != accounts.end();) {
      expire(it->second.failures, t);
      const bool idle = it->second.failures.empty() && it->second.running == 0 &&
                        it->second.busyUntil <= t;
      it = idle ? accounts.erase(it) : std::next(it);
    }
    if (accounts.size() >= options_.maxAccounts) account = kSharedKey;
  }
  return &accounts[account];
}

FailureLimiter::Attempt FailureLimiter::attempt(std::string_view address, std::string_view account,
                                                bool trusted) {
  std::string key = clientKey(address);
  const int64_t t = now();
  const int64_t wait = table_.with([&](Table& table) -> int64_t {
    auto it = table.find(key);
    if (it == table.end()) {
      // Every client held is mid-attempt: those end within seconds.
      if (!makeRoom(table, t)) return 1;
      it = table.emplace(key, Entry{}).first;
    }
    Entry& e = it->second;
    expire(e.failures, t);
    if (e.failures.size() + e.running < options_.maxFailures) {
      ++e.running;
      return 0;
    }
    // Blocked by attempts still running: they end within seconds.
    if (e.failures.size() < options_.maxFailures) return 1;
    return secondsUp(e.failures.front() + options_.windowNs - t);
  });
  if (wait != 0) return Attempt(nullptr, {}, {}, false, wait, 0);
  std::string acct = account.empty() ? std::string() : accountKey(account);
  if (acct.empty() || trusted) return Attempt(this, std::move(key), std::move(acct), false, 0, 0);
  int64_t delay = 0;
  const int64_t busy = accounts_.with([&](Accounts& accounts) -> int64_t {
    Account* a = accountEntry(accounts, acct, t);
    expire(a->failures, t);
    delay = delayFor(a->failures.size() + a->running);
    if (delay > 0 && t < a->busyUntil) return secondsUp(a->busyUntil - t);
    if (delay > 0) a->busyUntil = t + delay;
    ++a->running;
    return 0;
  });
  if (busy != 0) {
    settle(key, {}, false, Outcome::None);
    return Attempt(nullptr, {}, {}, false, busy, 0);
  }
  return Attempt(this, std::move(key), std::move(acct), true, 0, delay);
}

void FailureLimiter::settle(const std::string& key, const std::string& account, bool holdsAccount,
                            Outcome outcome) {
  const int64_t t = now();
  table_.with([&](Table& table) {
    const auto it = table.find(key);
    if (it == table.end()) return;
    Entry& e = it->second;
    if (e.running > 0) --e.running;
    if (outcome == Outcome::Failed) e.failures.push_back(t);
    if (outcome == Outcome::Succeeded) e.failures.clear();
    expire(e.failures, t);
    if (e.failures.empty() && e.running == 0) table.erase(it);
  });
  if (account.empty()) return;
  accounts_.with([&](Accounts& accounts) {
    // A trusted client's failure still counts against the account; its
    // success says nothing of the guesses made elsewhere, and leaves them.
    if (!holdsAccount && outcome != Outcome::Failed) return;
    std::string key = account;
    Account* a = holdsAccount ? &accounts[key] : accountEntry(accounts, key, t);
    if (holdsAccount && a->running > 0) --a->running;
    if (outcome == Outcome::Succeeded) a->failures.clear();
    if (outcome == Outcome::Failed) {
      a->failures.push_back(t);
      if (a->failures.size() > kAccountFailuresKept) a->failures.erase(a->failures.begin());
    }
    expire(a->failures, t);
    if (a->failures.empty() && a->running == 0 && a->busyUntil <= t) accounts.erase(key);
  });
}

size_t FailureLimiter::size() {
  return table_.with([](const Table& table) { return table.size(); });
}

int64_t FailureLimiter::accountDelayNs(std::string_view account) {
  const std::string key = accountKey(account);
  const int64_t t = now();
  return accounts_.with([&](Accounts& accounts) -> int64_t {
    const auto it = accounts.find(key);
    if (it == accounts.end()) return 0;
    expire(it->second.failures, t);
    return delayFor(it->second.failures.size() + it->second.running);
  });
}

FailureLimiter::Attempt::Attempt(Attempt&& other) noexcept
    : limiter_(other.limiter_),
      key_(std::move(other.key_)),
      account_(std::move(other.account_)),
      holdsAccount_(other.holdsAccount_),
      retryAfter_(other.retryAfter_),
      delay_(other.delay_) {
  other.limiter_ = nullptr;
}

FailureLimiter::Attempt::~Attempt() {
  if (limiter_) limiter_->settle(key_, account_, holdsAccount_, Outcome::None);
}

void FailureLimiter::Attempt::failed() {
  if (limiter_) limiter_->settle(key_, account_, holdsAccount_, Outcome::Failed);
  limiter_ = nullptr;
}

void FailureLimiter::Attempt::succeeded() {
  if (limiter_) limiter_->settle(key_, account_, holdsAccount_, Outcome::Succeeded);
  limiter_ = nullptr;
}

}  // namespace zyt
