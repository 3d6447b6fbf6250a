#pragma once
// The one package lock: every apt and dpkg run of the service holds it (the
// runner takes it for the package rows of the program table), and an
// installation holds it across all its steps, so two never interleave. It
// is a file lock too, so the detached upgrade script, another process,
// takes the same one (kPackageLockFile).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <thread>

#include "platform/error.h"
#include "platform/guarded.h"

namespace zyt {

// flock(2) on this file (under the root prefix) is the lock between
// processes; the threads of the service queue on the mutex first.
inline constexpr std::string_view kPackageLockFile = "/run/zyt/package.lock";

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
  // For the holder: why the file lock could not be taken (empty: it is
  // held). A package run refuses to start without it.
  Error fileLockError() const { return fileError_; }

 private:
  // Opens and locks the file; false only when `wait` is false and another
  // process holds it.
  bool takeFile(bool wait);
  WaitedMutex mu_;
  std::atomic<std::thread::id> owner_{};
  size_t depth_ = 0;  // only the owner reads or writes these
  int fd_ = -1;
  Error fileError_;
};

extern PackageLock aptLock;

// A mirror update or an install may be slow, but must never hold the package
// lock forever; a time-out is an ordinary failure. The deadline of the
// program table's package rows and of the detached upgrade's package runs;
// tests shorten it.
extern std::atomic<std::chrono::milliseconds> packageToolDeadline;

}  // namespace zyt
