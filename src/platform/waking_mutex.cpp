#include "platform/waking_mutex.h"

#include <exception>
#include <utility>

#include "platform/log.h"

namespace zyt {

void WakingMutex::unlock() {
  mu_.unlock();
  // A caller that found it held has put its wake-up here before the release
  // could look: the list is read only under wakesMu_, which it held while
  // it tried.
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lk(wakesMu_);
    woken.swap(wakes_);
  }
  for (auto& wake : woken) {
    try {
      wake();
    } catch (const std::exception& e) {
      logf("lock: wake-up failed: {}", e.what());
    }
  }
}

bool WakingMutex::lockOrWake(std::function<void()> wake) {
  std::lock_guard lk(wakesMu_);
  if (mu_.try_lock()) return true;
  wakes_.push_back(std::move(wake));
  return false;
}

size_t WakingMutex::waiting() {
  std::lock_guard lk(wakesMu_);
  return wakes_.size();
}

}  // namespace zyt
