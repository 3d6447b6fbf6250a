#include "platform/daemon_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::vector<std::string>>;

constexpr const char* kRealCheckconf = "/usr/sbin/unbound-checkconf";
constexpr const char* kMain = "/etc/unbound/unbound.conf";
constexpr const char* kInclude = "/etc/unbound/zyt-test.conf";
const std::string kGoodInclude = "server:\n    local-zone: \"a.example\" always_nxdomain\n";
const std::string kBadInclude = "server:\n    local-zone: \"a..example\" always_nxdomain\n";

// The resolver's real checker judges either a whole candidate configuration
// or a main configuration that includes the installed file (the checker on
// PATH); the reload is a recording stand-in.
class DaemonFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kRealCheckconf, X_OK) != 0) GTEST_SKIP() << "no " << kRealCheckconf;
    root.write(kMain, mainConf() + "include: \"" + root.path(kInclude) + "\"\n");
    stand.add("unbound-control", "reloaded\n");
    stand.prependToPath();
  }
  std::string mainConf() const {
    return "server:\n    chroot: \"\"\n    username: \"\"\n    directory: \"" +
           root.path("/etc/unbound") + "\"\n";
  }
  DaemonFile inPlace() const {
    DaemonFile f;
    f.path = kInclude;
    f.check = DaemonFile::Check::InPlace;
    f.checkArgv = tools::Command{"unbound-checkconf", {root.path(kMain)}};
    f.reloadArgv = tools::Command{"unbound-control", {"now"}};
    return f;
  }
  DaemonFile candidate() const {
    DaemonFile f;
    f.path = kMain;
    f.check = DaemonFile::Check::Candidate;
    f.checkArgv = tools::Command{"unbound-checkconf", {"{}"}};
    f.reloadArgv = tools::Command{"unbound-control", {"now"}};
    return f;
  }
  mode_t mode(const char* sys) const {
    struct stat st {};
    EXPECT_EQ(::stat(root.path(sys).c_str(), &st), 0) << sys;
    return st.st_mode & 07777;
  }

  test::TempRoot root;
  test::StandIns stand;
};

TEST_F(DaemonFileTest, CheckedFilesGoLiveAndRefusedOnesNever) {
  const struct {
    const char* name;
    bool inPlace;
    std::string text;
    bool accepted;
  } cases[] = {
      {"include accepted where it lives", true, kGoodInclude, true},
      {"include refused where it lives", true, kBadInclude, false},
      {"whole candidate accepted", false, "", true},
      {"whole candidate refused", false, "x", false},
  };
  for (const auto& c : cases) {
    const char* target = c.inPlace ? kInclude : kMain;
    const std::string before = c.inPlace ? "server:\n" : root.read(kMain);
    root.write(target, before, 0640);
    const std::string text =
        c.inPlace ? c.text : before + (c.accepted ? kGoodInclude : kBadInclude);
    const Calls reloadsBefore = stand.calls("unbound-control");

    const DaemonFileResult r = installDaemonFile(c.inPlace ? inPlace() : candidate(), text);

    EXPECT_EQ(root.read(target), c.accepted ? text : before) << c.name;
    EXPECT_EQ(mode(target), 0640u) << c.name;  // never looser than it was
    EXPECT_FALSE(root.exists(std::string(target) + ".tmp")) << c.name;
    EXPECT_EQ(stand.calls("unbound-control").size(), reloadsBefore.size() + (c.accepted ? 1 : 0))
        << c.name;
    if (c.accepted) {
      EXPECT_FALSE(r) << c.name << ": " << r.error.message() << ": " << r.output;
      continue;
    }
    EXPECT_EQ(r.failed, DaemonFileStep::Check) << c.name;
    EXPECT_EQ(r.error.message(), "exit status 1") << c.name;
    EXPECT_NE(r.output.find("a..example"), std::string::npos) << c.name << ": " << r.output;
    EXPECT_FALSE(r.restoreError) << c.name;
  }
  EXPECT_EQ(stand.calls("unbound-control").front(), std::vector<std::string>{"now"});
}

TEST_F(DaemonFileTest, ARefusedNewFileIsRemovedAgain) {
  const DaemonFileResult r = installDaemonFile(inPlace(), kBadInclude);
  EXPECT_EQ(r.failed, DaemonFileStep::Check);
  EXPECT_FALSE(root.exists(kInclude));
  // Created fresh, a file gets the mode asked for.
  DaemonFile f = inPlace();
  f.mode = 0600;
  EXPECT_FALSE(installDaemonFile(f, kGoodInclude));
  EXPECT_EQ(mode(kInclude), 0600u);
}

TEST_F(DaemonFileTest, OwnerAndGroupAreGivenBeforeTheFileGoesLive) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  // The checker passes only a candidate that already has its owner.
  stand.addScript("squid", "stat -c %U:%G \"$1\"; test \"$(stat -c %U:%G \"$1\")\" = daemon:daemon\n");
  root.write(kMain, "old\n");
  DaemonFile f = candidate();
  f.checkArgv = tools::Command{"squid", {"{}"}};
  f.owner = "daemon";
  f.group = "daemon";
  const DaemonFileResult r = installDaemonFile(f, "new\n");
  ASSERT_FALSE(r) << r.error.message() << ": " << r.output;
  struct stat st {};
  ASSERT_EQ(::stat(root.path(kMain).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(st.st_gid, 1u);

  // Names this machine does not know stop the installation at Write, with
  // the old file in place and nothing left beside it.
  struct Case {
    const char *owner, *group, *want;
  };
  for (const Case c : {Case{"zyt-no-such-user", "", "user: unknown user zyt-no-such-user"},
                       Case{"", "zyt-no-such-group", "group: unknown group zyt-no-such-group"}}) {
    root.write(kMain, "old\n");
    DaemonFile g = f;
    g.owner = c.owner;
    g.group = c.group;
    const DaemonFileResult bad = installDaemonFile(g, "new\n");
    EXPECT_EQ(bad.failed, DaemonFileStep::Write) << c.want;
    EXPECT_EQ(bad.error.message(), c.want);
    EXPECT_EQ(root.read(kMain), "old\n");
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(root.path("/etc/unbound"))) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u) << c.want;
  }
}

TEST_F(DaemonFileTest, HungProgramsAreStoppedAtTheDeadline) {
  root.write(kInclude, "server:\n");
  stand.addScript("squid", "sleep 30\n");
  DaemonFile f = inPlace();
  f.checkArgv = tools::Command{"squid"};
  f.deadline = 1s;
  const auto start = std::chrono::steady_clock::now();
  DaemonFileResult r = installDaemonFile(f, kGoodInclude);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // well before the check would end
  EXPECT_EQ(r.failed, DaemonFileStep::Check);
  EXPECT_EQ(r.error.message(), "signal: killed");
  EXPECT_EQ(root.read(kInclude), "server:\n");

  // A reload that hangs leaves the checked file installed and says so.
  stand.addScript("unbound-control", "sleep 30\n");
  f = inPlace();
  f.deadline = 1s;
  r = installDaemonFile(f, kGoodInclude);
  EXPECT_EQ(r.failed, DaemonFileStep::Reload);
  EXPECT_EQ(r.error.message(), "signal: killed");
  EXPECT_EQ(root.read(kInclude), kGoodInclude);
}

}  // namespace
}  // namespace zyt
