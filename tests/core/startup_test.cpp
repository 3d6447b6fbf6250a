#include "core/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/log.h"

namespace zyt::core {
namespace {

using namespace std::chrono_literals;

TEST(Startup, StepsInOrderWithTheirKinds) {
  std::mutex mu;
  std::vector<std::string> logs;
  setLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    logs.emplace_back(l.substr(20, l.size() - 21));
  });
  std::vector<std::string> ran;
  std::atomic<bool> taskRan{false};
  const std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<bool> taskOnOwnThread{false};
  runStartup({
      runStep("first", [&] { ran.push_back("first"); }),
      seedStep("seed built-in zones", [&] {
        ran.push_back("zones");
        return Error("open /etc/zyt/config.json: no such file or directory");
      }),
      seedStep("seed quiet", [&] {
        ran.push_back("quiet");
        return Error();
      }),
      taskStep("sampler", [&] {
        taskOnOwnThread = std::this_thread::get_id() != mainThread;
        taskRan = true;
      }),
      taskStep("thrower", [] { throw std::runtime_error("broke"); }),
      runStep("unbound", {}),
      seedStep("unbound seed", {}),
      runStep("last", [&] { ran.push_back("last"); }),
  });
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "zones", "quiet", "last"}));
  auto logCount = [&] {
    std::lock_guard lk(mu);
    return logs.size();
  };
  for (int i = 0; i < 200 && (!taskRan || logCount() < 2); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(taskRan);
  EXPECT_TRUE(taskOnOwnThread);
  setLogSink(nullptr);
  std::lock_guard lk(mu);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "seed built-in zones: open /etc/zyt/config.json: no such file or directory");
  EXPECT_EQ(logs[1], "task thrower: broke");
}

}  // namespace
}  // namespace zyt::core
