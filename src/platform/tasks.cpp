#include "platform/tasks.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <set>
#include <system_error>
#include <thread>

#include "platform/heap_release.h"
#include "platform/log.h"
#include "platform/text.h"

namespace zyt {

bool runGuarded(const std::string& name, const std::function<void()>& fn) {
  // A tick or a task that decoded a large configuration gives it back here.
  heap::ReleaseScope release;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    logf("task {}: {}", name, e.what());
  } catch (...) {
    logf("task {}: unknown failure", name);
  }
  return false;
}

bool spawnTask(std::string name, std::function<void()> fn) {
  try {
    std::thread([name, fn = std::move(fn)] { runGuarded(name, fn); }).detach();
    return true;
  } catch (const std::system_error& e) {
    logf("task {}: cannot start: {}", name, e.what());
    return false;
  }
}

void runTicker(const std::string& name, std::chrono::steady_clock::duration period,
               const std::function<void()>& step, const std::function<bool()>& stop,
               const TickerClock& clock) {
  using Time = TickerClock::Time;
  const auto now = [&] { return clock.now ? clock.now() : std::chrono::steady_clock::now(); };
  const auto sleepUntil = [&](Time t) {
    if (clock.sleepUntil) {
      clock.sleepUntil(t);
    } else {
      std::this_thread::sleep_until(t);
    }
  };
  const Time start = now();
  Time received = start;
  runGuarded(name, step);
  while (!stop()) {
    // The one tick held for us: the first that fell due after the last one
    // was taken; those due while it waited were dropped.
    const auto k = (received - start) / period + 1;
    const Time due = start + k * period;
    if (now() < due) sleepUntil(due);
    if (stop()) return;
    received = now();
    runGuarded(name, step);
  }
}

std::chrono::milliseconds loopWait(const char* variable, std::chrono::milliseconds standard) {
  const char* v = std::getenv(variable);
  int64_t ms = 0;
  if (!v || text::atoi(v, ms) || ms <= 0) return standard;
  return std::chrono::milliseconds(ms);
}

void startTicker(const std::string& name, std::chrono::steady_clock::duration period,
                 std::function<void()> step) {
  static std::mutex mu;
  static std::set<std::string>& started = *new std::set<std::string>;
  {
    std::lock_guard lk(mu);
    if (!started.insert(name).second) return;
  }
  spawnTask(name, [name, period, step = std::move(step)] {
    runTicker(name, period, step, [] { return false; });
  });
}

void CoalescingRunner::runOrJoin(const std::function<void()>& fn) {
  std::unique_lock lk(mu_);
  const uint64_t need = started_ + 1;
  const auto ready = [&] { return !running_ || finished_ >= need; };
  if (!ready()) {
    ++waiting_;
    cv_.wait(lk, ready);
    --waiting_;
  }
  if (finished_ >= need) return;
  running_ = true;
  const uint64_t run = ++started_;
  lk.unlock();
  carry(run, fn);
}

uint64_t CoalescingRunner::ticket() {
  std::lock_guard lk(mu_);
  return started_ + 1;
}

bool CoalescingRunner::runOrWake(uint64_t ticket, std::function<void()> fn,
                                 std::function<void()> wake) {
  std::unique_lock lk(mu_);
  if (finished_ >= ticket) return true;
  wakes_.push_back(std::move(wake));
  if (running_) return false;
  // With none going every run started has finished, so this one starts
  // after any ticket not yet served was taken.
  running_ = true;
  const uint64_t run = ++started_;
  lk.unlock();
  const auto task = [this, run, fn = std::move(fn)] { carry(run, fn); };
  if (!spawnTask("coalesced run", task)) runGuarded("coalesced run", task);
  return false;
}

void CoalescingRunner::carry(uint64_t run, const std::function<void()>& fn) {
  struct Done {
    CoalescingRunner& r;
    uint64_t run;
    ~Done() {
      std::vector<std::function<void()>> woken;
      {
        std::lock_guard g(r.mu_);
        r.running_ = false;
        r.finished_ = run;
        woken.swap(r.wakes_);
      }
      r.cv_.notify_all();
      for (auto& wake : woken) {
        try {
          wake();
        } catch (const std::exception& e) {
          logf("coalescing run: wake-up failed: {}", e.what());
        }
      }
    }
  } done{*this, run};
  fn();
}

size_t CoalescingRunner::waiting() {
  std::lock_guard lk(mu_);
  return waiting_ + wakes_.size();
}

namespace {
std::atomic<size_t> sharedJoiners{0};
}  // namespace

size_t sharedRunJoiners() { return sharedJoiners.load(); }

void noteSharedRunJoiner(int delta) {
  if (delta > 0) {
    sharedJoiners.fetch_add(1);
  } else {
    sharedJoiners.fetch_sub(1);
  }
}

void OneSlotQueue::offer() {
  {
    std::lock_guard lk(mu_);
    if (pending_) return;
    pending_ = true;
  }
  cv_.notify_one();
}

void OneSlotQueue::take() {
  std::unique_lock lk(mu_);
  if (!pending_) {
    ++waiting_;
    cv_.wait(lk, [this] { return pending_; });
    --waiting_;
  }
  pending_ = false;
}

size_t OneSlotQueue::waiting() {
  std::lock_guard lk(mu_);
  return waiting_;
}

}  // namespace zyt
