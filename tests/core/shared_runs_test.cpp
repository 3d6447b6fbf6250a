// The routes that wait for a tool: requests that come while one of them runs
// it share that run, so a slow tool costs one run however many ask.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/tasks.h"
#include "support/api_call.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/wait.h"
#include "system/apt_pinned.h"

namespace zyt {
namespace {

using namespace std::chrono_literals;

TEST(SharedRuns, ConcurrentRequestsShareOneRunOfTheSlowTool) {
  test::TempRoot root;
  test::StandIns stands;
  const std::string ctl = root.dir() + "/ctl";
  root.write("/ctl/.keep", "");
  const std::string basics = root.dir() + "/basics";
  root.write("/basics/.keep", "");
  for (const char* tool : {"cat", "sleep"}) {
    ASSERT_EQ(::symlink((std::string("/usr/bin/") + tool).c_str(), (basics + "/" + tool).c_str()), 0);
  }
  // The tool named in "$ctl/slow" holds its call whose first argument is in
  // "$ctl/slow-arg" until "$ctl/go" exists; every other call answers at once.
  auto gated = [&](const std::string& name) {
    stands.addScript(name, "ctl=" + test::shellQuote(ctl) + "\nme=" + name + R"SH(
if [ -e "$ctl/slow" ] && [ "$(cat "$ctl/slow")" = "$me" ] && [ "$1" = "$(cat "$ctl/slow-arg")" ]; then
  : > "$ctl/entered"
  i=0; while [ ! -e "$ctl/go" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done
fi
exit 0
)SH");
  };
  // No wg yet: the WireGuard installer would find it installed.
  for (const char* tool : {"apt-get", "apt", "apt-cache", "dpkg", "dpkg-query", "pgrep",
                           "systemctl", "systemd-tmpfiles"}) {
    gated(tool);
  }
  const auto savedPath = test::getEnv("PATH");
  test::setEnv("PATH", stands.dir() + ":" + basics);
  root.write("/etc/zyt/config.json", R"({"vpn":{"wireguard":{"interface":"wg0"}}})");
  const test::SignedInCaller api;

  const struct {
    const char* method;
    const char* target;
    const char* tool;
    const char* firstArg;
  } cases[] = {
      {"GET", "/api/system/updates/apt", "apt-get", "update"},
      {"GET", "/api/system/packages", "dpkg-query", "-W"},
      {"POST", "/api/system/packages/check", "apt-get", "update"},
      {"POST", "/api/vpn/openvpn/install", "apt-get", "update"},
      {"POST", "/api/vpn/wireguard/install", "apt-get", "update"},
      {"POST", "/api/firewall/ips/install", "apt-get", "install"},
      {"GET", "/api/vpn/wireguard/status", "wg", "show"},
      {"GET", "/api/vpn/openvpn/status", "systemctl", "is-enabled"},
      {"GET", "/api/firewall/ips/status", "systemctl", "is-active"},
      {"GET", "/api/firewall/subsystems", "systemctl", "is-active"},
      {"GET", "/api/filter/status", "systemctl", "is-active"},
      {"GET", "/api/services", "systemctl", "show"},
  };
  constexpr size_t kRequests = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    if (std::string_view(c.tool) == "wg") gated("wg");
    auto calls = [&] {
      size_t n = 0;
      for (const auto& call : stands.calls(c.tool)) n += !call.empty() && call[0] == c.firstArg;
      return n;
    };
    for (const char* f : {"/ctl/slow", "/ctl/go", "/ctl/entered"}) (void)::unlink(root.path(f).c_str());
    // One request alone: the calls one run makes.
    size_t before = calls();
    const test::Response alone = api.call(c.method, c.target);
    const size_t perRun = calls() - before;
    ASSERT_GE(perRun, 1u) << alone.status << " " << alone.body;

    root.write("/ctl/slow", c.tool);
    root.write("/ctl/slow-arg", c.firstArg);
    before = calls();
    std::vector<std::future<test::Response>> replies;
    replies.push_back(std::async(std::launch::async, [&] { return api.call(c.method, c.target); }));
    ASSERT_TRUE(test::waitUntil([&] { return root.exists("/ctl/entered"); }));
    const size_t joinedBefore = sharedRunJoiners();
    for (size_t i = 1; i < kRequests; ++i) {
      replies.push_back(std::async(std::launch::async, [&] { return api.call(c.method, c.target); }));
    }
    const bool joined = test::waitUntil([&] { return sharedRunJoiners() == joinedBefore + kRequests - 1; });
    root.write("/ctl/go", "");
    ASSERT_TRUE(joined) << sharedRunJoiners();
    const test::Response first = replies[0].get();
    for (size_t i = 1; i < kRequests; ++i) {
      const test::Response r = replies[i].get();
      EXPECT_EQ(r.status, first.status);
      EXPECT_EQ(r.body, first.body);
    }
    EXPECT_EQ(calls() - before, perRun) << "one run for " << kRequests << " requests";
    system::aptState.write([](system::APTStatus& s) { s = {}; });
  }
  test::setEnv("PATH", savedPath);
}

}  // namespace
}  // namespace zyt
