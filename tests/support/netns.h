#pragma once
// Tests that load rules or build interfaces run in a network namespace of
// their own, so that tests running side by side never see each other's
// tables, links or addresses.
#include <string>
#include <utility>

namespace zyt::test {

// Moves the calling process into a fresh network namespace with `lo` up.
// CTest runs every test case as a process of its own, so this isolates one
// case. Returns false (and the reason) when namespaces are not available.
bool enterPrivateNetns(std::string* why = nullptr);

// True when no interface other than loopback exists: a check a test that
// borrows public addresses (1.1.1.1 as a local DNS server, say) makes first.
bool inIsolatedNetns();

// Moves the calling process into a mount namespace of its own whose mounts
// reach no other namespace (the test's children inherit it). Call it before
// the test starts threads. False (and the reason) when it cannot be had.
bool enterPrivateMountNs(std::string* why);

// sysfs mounted afresh at `dir` (under a test root), in a private mount
// namespace, so that it shows the links of the test's own network
// namespace; unmounted when it goes, before the root is removed.
class FreshSysfs {
 public:
  explicit FreshSysfs(std::string dir) : dir_(std::move(dir)) {}
  FreshSysfs(const FreshSysfs&) = delete;
  FreshSysfs& operator=(const FreshSysfs&) = delete;
  ~FreshSysfs();
  // False (and the reason) when the namespace or the mount cannot be had.
  bool mount(std::string* why);

 private:
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace zyt::test
