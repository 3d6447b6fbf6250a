#include "platform/failure_limiter.h"

#include <algorithm>
#include <chrono>

namespace zyt {

FailureLimiter::FailureLimiter(FailureLimiterOptions options) : options_(std::move(options)) {}

int64_t FailureLimiter::now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void FailureLimiter::expire(Entry& e, int64_t t) const {
  const auto live = std::find_if(e.failures.begin(), e.failures.end(),
                                 [&](int64_t f) { return t - f < options_.windowNs; });
  e.failures.erase(e.failures.begin(), live);
}

bool FailureLimiter::makeRoom(Table& table, int64_t t) const {
  if (table.size() < options_.maxAddresses) return true;
  for (auto it = table.begin(); it != table.end();) {
    expire(it->second, t);
    it = it->second.failures.empty() && it->second.running == 0 ? table.erase(it) : std::next(it);
  }
  if (table.size() < options_.maxAddresses) return true;
  auto victim = table.end();
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (it->second.running != 0) continue;
    if (victim == table.end() || it->second.failures.back() < victim->second.failures.back()) {
      victim = it;
    }
  }
  if (victim == table.end()) return false;
  table.erase(victim);
  return true;
}

FailureLimiter::Attempt FailureLimiter::attempt(std::string address) {
  const int64_t t = now();
  const int64_t wait = table_.with([&](Table& table) -> int64_t {
    auto it = table.find(address);
    if (it == table.end()) {
      if (!makeRoom(table, t)) return 1;
      it = table.emplace(address, Entry{}).first;
    }
    Entry& e = it->second;
    expire(e, t);
    if (e.failures.size() + e.running < options_.maxFailures) {
      ++e.running;
      return 0;
    }
    // Blocked by attempts still running: they end within seconds.
    if (e.failures.size() < options_.maxFailures) return 1;
    const int64_t left = e.failures.front() + options_.windowNs - t;
    return std::max<int64_t>(1, (left + 999'999'999) / 1'000'000'000);
  });
  return wait == 0 ? Attempt(this, std::move(address), 0) : Attempt(nullptr, {}, wait);
}

void FailureLimiter::settle(const std::string& address, Outcome outcome) {
  const int64_t t = now();
  table_.with([&](Table& table) {
    const auto it = table.find(address);
    if (it == table.end()) return;
    Entry& e = it->second;
    if (e.running > 0) --e.running;
    if (outcome == Outcome::Failed) e.failures.push_back(t);
    if (outcome == Outcome::Succeeded) e.failures.clear();
    expire(e, t);
    if (e.failures.empty() && e.running == 0) table.erase(it);
  });
}

size_t FailureLimiter::size() {
  return table_.with([](const Table& table) { return table.size(); });
}

FailureLimiter::Attempt::Attempt(Attempt&& other) noexcept
    : limiter_(other.limiter_), address_(std::move(other.address_)), retryAfter_(other.retryAfter_) {
  other.limiter_ = nullptr;
}

FailureLimiter::Attempt::~Attempt() {
  if (limiter_) limiter_->settle(address_, Outcome::None);
}

void FailureLimiter::Attempt::failed() {
  if (limiter_) limiter_->settle(address_, Outcome::Failed);
  limiter_ = nullptr;
}

void FailureLimiter::Attempt::succeeded() {
  if (limiter_) limiter_->settle(address_, Outcome::Succeeded);
  limiter_ = nullptr;
}

}  // namespace zyt
