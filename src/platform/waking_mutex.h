#pragma once
// A lock that a caller unable to wait for it here can ask to be woken for:
// a request waiting off the workers asks, and tries again once woken.
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace zyt {

class WakingMutex {
 public:
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  // Wakes every caller that asked while it was held.
  void unlock();
  // Takes it when free (true); otherwise false, and `wake` is called once
  // it has been let go, by the thread that let it go.
  bool lockOrWake(std::function<void()> wake);
  // Callers waiting to be woken (tests wait on it).
  size_t waiting();

 private:
  std::mutex mu_;
  std::mutex wakesMu_;  // held while mu_ is tried and while the wake-ups are taken
  std::vector<std::function<void()>> wakes_;
};

}  // namespace zyt
