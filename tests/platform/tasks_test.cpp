#include "platform/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "support/wait.h"

namespace zyt {
namespace {

using namespace std::chrono_literals;

// Log lines without the date prefix, collected from any thread.
class Logs {
 public:
  Logs() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line.substr(20, line.size() - 21));
      cv_.notify_all();
    });
  }
  ~Logs() { setLogSink(nullptr); }
  // Waits up to 5 s for `n` lines.
  std::vector<std::string> wait(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST(SpawnTask, AThrowingTaskIsLoggedAndTheProcessGoesOn) {
  Logs logs;
  spawnTask("geo refresh", [] { throw std::runtime_error("disk on fire"); });
  spawnTask("odd", [] { throw 42; });
  std::atomic<bool> ran{false};
  spawnTask("fine", [&] { ran = true; });
  auto lines = logs.wait(2);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"task geo refresh: disk on fire",
                                             "task odd: unknown failure"}));
  EXPECT_TRUE(test::waitUntil([&] { return ran.load(); }));
  EXPECT_FALSE(runGuarded("here", [] { throw std::logic_error("x"); }));
  EXPECT_TRUE(runGuarded("here", [] {}));
}

// A clock that only moves when the loop sleeps or a step works.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  TickerClock clock() {
    return {[this] { return t; },
            [this](TickerClock::Time until) {
              if (until > t) t = until;
            }};
  }
};

TEST(Ticker, LateTicksAreDeliveredOnceOnTheOriginalGrid) {
  const struct {
    const char* name;
    std::vector<int> work;      // seconds each step takes, in order
    std::vector<int> received;  // seconds after the start at which each step began
  } cases[] = {
      {"quick steps: at once, then every period", {0, 0, 0, 0}, {0, 10, 20, 30}},
      // One tick waits while the step runs; the one after it is dropped.
      {"a step of 25 s", {0, 25, 0, 0}, {0, 10, 35, 40}},
      {"a long first step", {12, 0, 0}, {0, 12, 20}},
      {"a step spanning many ticks", {0, 47, 1, 0}, {0, 10, 57, 60}},
      {"a step ending on a tick", {10, 0}, {0, 10}},
  };
  for (const auto& c : cases) {
    FakeClock fc;
    const auto start = fc.t;
    std::vector<int> received;
    size_t i = 0;
    runTicker(
        "test",
        10s,
        [&] {
          received.push_back(static_cast<int>((fc.t - start) / 1s));
          fc.t += std::chrono::seconds(c.work[i++]);
        },
        [&] { return i == c.work.size(); }, fc.clock());
    EXPECT_EQ(received, c.received) << c.name;
  }
}

TEST(Ticker, AStepThatThrowsIsLoggedAndTheNextTickComes) {
  Logs logs;
  FakeClock fc;
  int steps = 0;
  runTicker(
      "fqdn refresh", 10s,
      [&] {
        if (++steps == 1) throw std::runtime_error("lookup exploded");
      },
      [&] { return steps == 3; }, fc.clock());
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(logs.wait(1), std::vector<std::string>{"task fqdn refresh: lookup exploded"});
}

TEST(Ticker, OneTickerPerName) {
  // The ticker outlives the test: what it touches must too.
  static std::atomic<int> a{0};
  static std::atomic<int> b{0};
  startTicker("tasks_test once", 1h, [] { ++a; });
  startTicker("tasks_test once", 1h, [] { ++b; });
  ASSERT_TRUE(test::waitUntil([&] { return a > 0; }));
  // A second ticker would tick at once, but nothing shows one that was
  // never started: a short window for it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
}

TEST(CoalescingRunner, CallersDuringARunShareTheNextOne) {
  CoalescingRunner runner;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> runs{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  const auto work = [&] {
    if (++inside > 1) overlapped = true;
    const int run = ++runs;
    if (run == 1) {  // the first run holds until every other caller waits
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    }
    --inside;
  };
  std::thread first([&] { runner.runOrJoin(work); });
  EXPECT_TRUE(test::waitUntil([&] { return runs == 1; }));
  std::vector<std::thread> joiners;
  std::atomic<int> arrived{0};
  for (int i = 0; i < 5; ++i) {
    joiners.emplace_back([&] {
      ++arrived;
      runner.runOrJoin(work);
    });
  }
  // However late the threads start, every one waits in the runner.
  EXPECT_TRUE(test::waitUntil([&] { return arrived == 5 && runner.waiting() == 5; }));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  for (auto& t : joiners) t.join();
  // The five that came during the first run are served by one more run.
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(overlapped);
  // A caller after that gets a run of its own, and a throwing run frees the runner.
  EXPECT_THROW(runner.runOrJoin([] { throw std::runtime_error("x"); }), std::runtime_error);
  runner.runOrJoin(work);
  EXPECT_EQ(runs, 3);
}

// The same runner asked by callers that wait elsewhere: none runs the work
// itself; each is woken once the run it needs has ended, a run that began
// before it asked serving it only by the next one.
TEST(CoalescingRunner, CallersThatWaitElsewhereAreWokenAndServed) {
  CoalescingRunner runner;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> runs{0};
  std::atomic<bool> onCaller{false};
  const auto caller = std::this_thread::get_id();
  const auto held = [&] {
    if (std::this_thread::get_id() == caller) onCaller = true;
    ++runs;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  };
  std::atomic<int> woken{0};
  const auto wake = [&] { ++woken; };

  const uint64_t first = runner.ticket();
  EXPECT_FALSE(runner.runOrWake(first, held, wake));
  ASSERT_TRUE(test::waitUntil([&] { return runs == 1; }));
  // Asked while it runs: they need the next run.
  const uint64_t a = runner.ticket(), b = runner.ticket();
  EXPECT_FALSE(runner.runOrWake(a, held, wake));
  EXPECT_FALSE(runner.runOrWake(b, held, wake));
  EXPECT_FALSE(runner.runOrWake(first, held, wake));
  EXPECT_EQ(runner.waiting(), 4u);
  EXPECT_EQ(woken, 0);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(test::waitUntil([&] { return woken == 4; }));
  EXPECT_TRUE(runner.runOrWake(first, held, wake));
  // One more run serves both.
  EXPECT_FALSE(runner.runOrWake(a, held, wake));
  ASSERT_TRUE(test::waitUntil([&] { return woken == 5; }));
  EXPECT_TRUE(runner.runOrWake(a, held, wake));
  EXPECT_TRUE(runner.runOrWake(b, held, wake));
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(onCaller);
  // A run that throws is logged by its task and frees the runner.
  EXPECT_FALSE(runner.runOrWake(runner.ticket(), [] { throw std::runtime_error("x"); }, wake));
  ASSERT_TRUE(test::waitUntil([&] { return woken == 6; }));
  runner.runOrJoin([&] { ++runs; });
  EXPECT_EQ(runs, 3);
}

TEST(OneSlotQueue, OffersWhileWaitingMergeIntoOne) {
  OneSlotQueue q;
  for (int i = 0; i < 5; ++i) q.offer();  // never blocks
  q.take();
  std::atomic<bool> taken{false};
  std::thread t([&] {
    q.take();
    taken = true;
  });
  // The five offers were one: the second take waits.
  EXPECT_TRUE(test::waitUntil([&] { return q.waiting() == 1; }));
  EXPECT_FALSE(taken);
  q.offer();
  t.join();
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace zyt
