#pragma once
// The one package lock: every apt and dpkg run of the service holds it (the
// runner takes it for the package rows of the program table), and an
// installation holds it across all its steps, so two never interleave.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#include "platform/guarded.h"

namespace zyt {

// Re-entrant for its holder: an installation holds it for its whole run and
// each package run inside takes it again. Lock order: this lock, then the
// install-status lock.
class PackageLock {
 public:
  void lock();
  bool try_lock();
  void unlock();
  // Threads waiting to take it.
  size_t waiting() const { return mu_.waiting(); }

 private:
  WaitedMutex mu_;
  std::atomic<std::thread::id> owner_{};
  size_t depth_ = 0;  // only the owner reads or writes it
};

extern PackageLock aptLock;

// A mirror update or an install may be slow, but must never hold the package
// lock forever; a time-out is an ordinary failure. The deadline of the
// program table's package rows; tests shorten it.
extern std::atomic<std::chrono::milliseconds> packageToolDeadline;

}  // namespace zyt
