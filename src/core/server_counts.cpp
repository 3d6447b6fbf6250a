#include "core/server_counts.h"

#include <unistd.h>

namespace zyt::core {

void CountsDesk::open(int wakeFd) {
  std::lock_guard lk(mu_);
  live_ = true;
  wakeFd_ = wakeFd;
}

void CountsDesk::close() {
  {
    std::lock_guard lk(mu_);
    live_ = false;
    wakeFd_ = -1;
  }
  cv_.notify_all();
}

HttpServerCounts CountsDesk::ask() {
  std::unique_lock lk(mu_);
  if (!live_) return {};
  const uint64_t ticket = asked_.fetch_add(1) + 1;
  // The wake descriptor stays open while the loop is live, and it cannot
  // stop being live while this lock is held.
  const uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wakeFd_, &one, sizeof one);
  cv_.wait(lk, [&] { return done_ >= ticket || !live_; });
  return live_ ? counts_ : HttpServerCounts{};
}

void CountsDesk::answer(const Connections& conns, uint64_t bytesRead) {
  const uint64_t asked = asked_.load();
  if (asked == answered_) return;
  answered_ = asked;
  HttpServerCounts n;
  const auto now = Clock::now();
  for (const Conn* c : conns.all()) {
    if (c->fdClosed.load(std::memory_order_acquire)) continue;
    ++n.open;
    if (c->withWorker()) {
      ++n.withWorker;
    } else {
      ++n.inState[c->state];
    }
    ++n.byRank[rankOf(*c, now)];
  }
  n.bytesRead = bytesRead;
  {
    std::lock_guard lk(mu_);
    counts_ = n;
    done_ = asked;
  }
  cv_.notify_all();
}

}  // namespace zyt::core
