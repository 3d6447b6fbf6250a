#include "platform/package_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/root.h"

namespace zyt {

PackageLock aptLock;
std::atomic<std::chrono::milliseconds> packageToolDeadline{std::chrono::minutes(20)};

bool PackageLock::takeFile(bool wait) {
  fileError_ = {};
  const std::string path = sysPath(std::string(kPackageLockFile));
  (void)mkdirAll(path.substr(0, path.rfind('/')), 0755);
  // Close-on-exec: a program the holder starts must not keep the lock.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    fileError_ = Error("package lock " + path + ": " + std::strerror(errno));
    return true;
  }
  int rc;
  while ((rc = ::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return true;
  const int err = errno;
  ::close(fd_);
  fd_ = -1;
  if (err == EWOULDBLOCK && !wait) return false;
  fileError_ = Error("package lock " + path + ": " + std::strerror(err));
  return true;
}

void PackageLock::lock() {
  const std::thread::id self = std::this_thread::get_id();
  if (owner_.load() == self) {
    ++depth_;
    return;
  }
  mu_.lock();
  (void)takeFile(true);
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
  if (!takeFile(false)) {
    mu_.unlock();
    return false;
  }
  owner_.store(self);
  depth_ = 1;
  return true;
}

void PackageLock::unlock() {
  if (--depth_ > 0) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  fileError_ = {};
  owner_.store(std::thread::id{});
  mu_.unlock();
}

}  // namespace zyt
