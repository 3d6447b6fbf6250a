#include "platform/apt_recover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/root.h"
#include "platform/tools.h"

namespace zyt {

namespace {

constexpr std::string_view kSkipped = "[recover] apt/dpkg is running; not touching locks\n";

bool packageToolRunning() {
  for (const char* name : {"apt-get", "apt", "dpkg"}) {
    // Exit status 0 only when a process matched; a missing pgrep tells nothing.
    if (tools::run("pgrep", {"-x", name}).exitCode == 0) return true;
  }
  return false;
}

bool anyLockFileHeld() {
  for (const char* path : {"/var/lib/apt/lists/lock", "/var/lib/dpkg/lock", "/var/lib/dpkg/lock-frontend"}) {
    if (lockFileHeld(sysPath(path))) return true;
  }
  return false;
}

}  // namespace

void logToolOutput(std::string& log, std::string_view header, std::string_view output) {
  log.append(header).append("\n").append(output).append("\n");
}

bool lockFileHeld(const std::string& path) {
  // Opened read-only and never written: asking about a lock changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno != ENOENT;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

bool packageManagerBusy() { return packageToolRunning() || anyLockFileHeld(); }

void aptRecover(std::string& log) {
  if (packageManagerBusy()) {
    log += kSkipped;
    return;
  }
  // Nothing here fails the caller: the outputs go to the log.
  logToolOutput(log, "[recover] dpkg --configure -a",
                tools::run("dpkg", {"--configure", "-a"}, tools::kCombined).out);
  logToolOutput(log, "[recover] apt-get install -f",
                tools::run("apt-get", {"install", "-y", "-f", "-o", "Dpkg::Options::=--force-confold"},
                           tools::kCombined)
                    .out);
}

}  // namespace zyt
