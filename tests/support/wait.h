#pragma once
// Waiting for what a test needs instead of for a fixed time: a loaded
// machine may take many times longer than an idle one, so the deadline is
// generous and only a failing test ever reaches it.
#include <chrono>
#include <thread>

namespace zyt::test {

inline constexpr std::chrono::milliseconds kPatience{60000};

// True as soon as `done()` holds; false when it still does not at the deadline.
template <typename Done>
bool waitUntil(Done&& done, std::chrono::milliseconds deadline = kPatience) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace zyt::test
