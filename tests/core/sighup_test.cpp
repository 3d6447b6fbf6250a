#include "core/sighup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/log.h"
#include "support/wait.h"

namespace zyt::core {
namespace {

using namespace std::chrono_literals;

TEST(Sighup, SignalsDuringOneRunCauseExactlyOneMore) {
  setLogSink([](std::string_view) {});
  // The loop never returns, so its state outlives the test.
  static auto& queue = *new OneSlotQueue;
  static auto& runs = *new std::atomic<int>(0);
  static auto& release = *new std::atomic<bool>(false);
  std::thread([] {
    runSignalLoop(queue, [] {
      if (++runs == 1) (void)test::waitUntil([] { return release.load(); });
    });
  }).detach();
  queue.offer();
  ASSERT_TRUE(test::waitUntil([] { return runs == 1; }));
  queue.offer();  // both arrive while the first re-apply runs
  queue.offer();
  release = true;
  ASSERT_TRUE(test::waitUntil([] { return runs == 2; }));
  // The loop waits again with nothing left to take: no third run can come.
  ASSERT_TRUE(test::waitUntil([] { return queue.waiting() == 1; }));
  EXPECT_EQ(runs.load(), 2);
  setLogSink(nullptr);
}

}  // namespace
}  // namespace zyt::core
