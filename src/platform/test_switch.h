#pragma once
// A tripwire tests turn on: by their environment ("NAME=1"), read at the
// first look, or by force(). Off, a look costs one atomic load.
#include <atomic>
#include <cstdlib>
#include <string_view>

namespace zyt {

class TestSwitch {
 public:
  explicit constexpr TestSwitch(const char* env) : env_(env) {}

  bool on() const {
    int v = state_.load(std::memory_order_relaxed);
    if (v < 0) {
      const char* e = std::getenv(env_);
      int unset = -1;
      state_.compare_exchange_strong(unset, e && std::string_view(e) == "1" ? 1 : 0);
      v = state_.load(std::memory_order_relaxed);
    }
    return v == 1;
  }
  void force(bool on) { state_.store(on ? 1 : 0); }

 private:
  const char* env_;
  mutable std::atomic<int> state_{-1};  // -1: not read yet
};

}  // namespace zyt
