#include "core/sighup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/log.h"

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
      ++runs;
      while (runs == 1 && !release) std::this_thread::sleep_for(1ms);
    });
  }).detach();
  queue.offer();
  while (runs == 0) std::this_thread::sleep_for(1ms);
  queue.offer();  // both arrive while the first re-apply runs
  queue.offer();
  release = true;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runs.load(), 2);
  setLogSink(nullptr);
}

}  // namespace
}  // namespace zyt::core
