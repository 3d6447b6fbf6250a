#include "platform/package_lock.h"

namespace zyt {

PackageLock aptLock;
std::atomic<std::chrono::milliseconds> packageToolDeadline{std::chrono::minutes(20)};

void PackageLock::lock() {
  const std::thread::id self = std::this_thread::get_id();
  if (owner_.load() == self) {
    ++depth_;
    return;
  }
  mu_.lock();
  owner_.store(self);
  depth_ = 1;
}

bool PackageLock::try_lock() {
  const std::thread::id self = std::this_thread::get_id();
  if (owner_.load() == self) {
    ++depth_;
    return true;
  }
  if (!mu_.try_lock()) return false;
  owner_.store(self);
  depth_ = 1;
  return true;
}

void PackageLock::unlock() {
  if (--depth_ > 0) return;
  owner_.store(std::thread::id{});
  mu_.unlock();
}

}  // namespace zyt
