#include "support/netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/process.h"

namespace zyt::test {

bool enterPrivateNetns(std::string* why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (why) *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  RunOptions o;
  o.argv = {"ip", "link", "set", "lo", "up"};
  const RunResult r = runProcess(o);
  if (r.error) {
    if (why) *why = "ip link set lo up: " + r.error.message() + ": " + r.err;
    return false;
  }
  return true;
}

bool inIsolatedNetns() {
  struct if_nameindex* list = if_nameindex();
  if (!list) return false;
  bool onlyLoopback = true;
  for (auto* p = list; p->if_index != 0; ++p) {
    if (std::strcmp(p->if_name, "lo") != 0) onlyLoopback = false;
  }
  if_freenameindex(list);
  return onlyLoopback;
}

FreshSysfs::~FreshSysfs() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool enterPrivateMountNs(std::string* why) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    if (why) *why = std::string("private mount namespace: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool FreshSysfs::mount(std::string* why) {
  if (!enterPrivateMountNs(why)) return false;
  if (mkdirAll(dir_, 0755) || ::mount("sysfs", dir_.c_str(), "sysfs", 0, nullptr) != 0) {
    *why = "mount sysfs: " + std::string(std::strerror(errno));
    return false;
  }
  mounted_ = true;
  return true;
}

}  // namespace zyt::test
