#include "platform/tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/package_lock.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace zyt {
namespace {

using namespace std::chrono_literals;

TEST(Tools, TheRunnerRunsTheRowsProgramWithTheArgumentsAndOptions) {
  test::StandIns stand;
  for (const char* name : {"nft", "systemctl", "unbound-control"}) {
    stand.addScript(name, "cat\necho to-stderr >&2\necho \"${ZYT_X:-}\"\n");
  }
  stand.prependToPath();
  struct Case {
    tools::ProgramName program;
    std::vector<std::string> args;
    tools::ToolOptions opts;
    std::string out;
  };
  const Case cases[] = {
      {"nft", {"-c", "-f", "/tmp/x y"}, {.stdinData = "in"}, "in\n"},
      {"nft", {"list", "ruleset"}, tools::kCombined, "to-stderr\n\n"},
      {"systemctl", {"show", "u.timer"}, {.extraEnv = {"ZYT_X=x"}}, "x\n"},
      {"unbound-control", {"reload"}, tools::kCombined, "to-stderr\n\n"},
  };
  for (const auto& c : cases) {
    const std::string name(c.program.name());
    SCOPED_TRACE(name);
    const RunResult r = tools::run(c.program, c.args, c.opts);
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.out, c.out);
    ASSERT_FALSE(stand.calls(name).empty());
    EXPECT_EQ(stand.calls(name).back(), c.args);
  }
  // A name known only at run time is found in the table, or refused.
  ASSERT_TRUE(tools::ProgramName::find("wg-quick"));
  EXPECT_EQ(tools::ProgramName::find("wg-quick")->name(), "wg-quick");
  EXPECT_FALSE(tools::ProgramName::find("sh"));
  EXPECT_FALSE(tools::ProgramName::find("/usr/sbin/nft"));
}

TEST(Tools, AHungToolIsKilledAtItsRowsDeadline) {
  test::StandIns stand;
  stand.addScript("nft", "sleep 30\n");
  stand.prependToPath();
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = tools::run("nft", {"list", "ruleset"}, {.timeout = 200ms});
  EXPECT_EQ(r.error.message(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // well before the tool would end
  // The deadlines a caller gets without asking.
  EXPECT_EQ(tools::ProgramName("nft").row().deadline, 120s);
  EXPECT_EQ(tools::ProgramName("systemctl").row().deadline, 30s);
  for (const tools::Program& p : tools::kPrograms) {
    EXPECT_GT(p.deadline, 0ms) << p.name;
  }
}

TEST(Tools, AnImageScriptRunsUnderTheRootPrefix) {
  test::TempRoot root;
  root.write("/opt/zyt-os/scripts/zyt-dhcp-apply.sh", "#!/bin/sh\necho applied \"$@\"\n", 0755);
  const RunResult r = tools::run("/opt/zyt-os/scripts/zyt-dhcp-apply.sh", {"now"});
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.out, "applied now\n");
}

// Every package row holds the package lock for its run, and the lock's
// holder may run package tools itself.
TEST(Tools, PackageRowsWaitForTheHolderOfThePackageLock) {
  test::TempRoot root;  // the lock file's
  test::StandIns stand;
  for (const tools::Program& p : tools::kPrograms) {
    if (p.lock == tools::Lock::kPackage) stand.add(std::string(p.name), "");
  }
  stand.prependToPath();
  size_t packageRows = 0;
  for (const tools::Program& p : tools::kPrograms) {
    if (p.lock != tools::Lock::kPackage) continue;
    ++packageRows;
    const std::string name(p.name);
    SCOPED_TRACE(name);
    std::unique_lock held(aptLock);
    EXPECT_FALSE(tools::run(*tools::ProgramName::find(name), {"again"}).error);  // re-entrant
    auto other = std::async(std::launch::async, [&] {
      return tools::run(*tools::ProgramName::find(name), {"beside"}).error.message();
    });
    ASSERT_TRUE(test::waitUntil([] { return aptLock.waiting() == 1; }));
    EXPECT_EQ(stand.calls(name).size(), 1u);
    held.unlock();
    EXPECT_EQ(other.get(), "");
    EXPECT_EQ(stand.calls(name).size(), 2u);
  }
  EXPECT_EQ(packageRows, 3u);  // apt, apt-get, dpkg
}

}  // namespace
}  // namespace zyt
