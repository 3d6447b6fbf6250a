#include "support/daemon_checks.h"

#include <utility>
#include <vector>

#include "platform/process.h"

namespace zyt::test {

namespace {

RunResult run(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  o.combinedOutput = true;
  return runProcess(o);
}

}  // namespace

::testing::AssertionResult squidAccepts(const TempRoot& root, std::string_view path,
                                        const std::string& include) {
  root.write(path, include);
  root.write("/etc/squid/squid.conf", "http_port 127.0.0.1:3128\ninclude " + root.path(path) +
                                          "\nhttp_access deny all\n");
  const RunResult r = run({"/usr/sbin/squid", "-k", "parse", "-f", root.path("/etc/squid/squid.conf")});
  // A bad pattern or a skipped line is only logged, with exit status 0.
  if (r.error || r.out.find("ERROR") != std::string::npos ||
      r.out.find("skipping") != std::string::npos) {
    return ::testing::AssertionFailure() << r.error.message() << "\n" << r.out;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult unboundAccepts(const TempRoot& root, std::string_view path,
                                          const std::string& include) {
  root.write(path, include);
  // No chroot, user switch or pid file: the checker reads the root's files as they are.
  root.write("/etc/unbound/unbound.conf", "server:\n    chroot: \"\"\n    username: \"\"\n"
                                          "    directory: \"" + root.path("/etc/unbound") +
                                          "\"\n    pidfile: \"\"\ninclude: \"" + root.path(path) +
                                          "\"\n");
  const RunResult r = run({"/usr/sbin/unbound-checkconf", root.path("/etc/unbound/unbound.conf")});
  if (r.error) return ::testing::AssertionFailure() << r.error.message() << "\n" << r.out;
  return ::testing::AssertionSuccess();
}

}  // namespace zyt::test
