// The package lock between processes: the service's installers and the
// detached upgrade script take turns at the package tools.
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <sstream>

#include "platform/json_value.h"
#include "platform/package_lock.h"
#include "platform/text.h"
#include "platform/tools.h"
#include "support/wait.h"
#include "system/apt_pinned.h"
#include "system/packages.h"
#include "system/system_fixture.h"

namespace zyt::system {
namespace {

using namespace std::chrono_literals;

// The package tools note when each run starts and ends, and who ran it:
// "unit" for the detached upgrade (its launcher marks it), "service" for
// the service. The search path holds neither openvpn nor any real package
// tool, only the utilities the script and the stand-ins use.
class PackageLockTest : public test::SystemRootTest {
 protected:
  PackageLockTest() : savedPath(test::getEnv("PATH")) {
    const std::string basics = root.dir() + "/basics";
    root.write("/basics/.keep", "");
    for (const char* tool : {"awk", "cat", "cut", "date", "dirname", "flock", "grep", "head", "ln",
                             "mkdir", "mv", "rm", "sed", "setsid", "sleep", "sort", "tail", "tee", "touch",
                             "timeout", "tr"}) {
      const std::string found = lookPath(tool);
      EXPECT_FALSE(found.empty()) << tool;
      EXPECT_EQ(::symlink(found.c_str(), (basics + "/" + tool).c_str()), 0) << tool;
    }
    const std::string vars = "marks=" + test::shellQuote(root.path("/marks")) +
                             "\nbin=" + test::shellQuote(stands.dir()) + "\n";
    const std::string start =
        "printf 'start %s %s %s\\n' \"$$\" \"${ZYT_TEST_UNIT:-service}\" \"$0 $*\" >> \"$marks\"\n"
        "sleep 0.1\n";
    const std::string end = "printf 'end %s\\n' \"$$\" >> \"$marks\"\nexit 0\n";
    stands.addScript("apt-get", vars + start + R"(
for a; do last=$a; done
case "$1" in
  install)
    echo "Setting up $last"
    case "$last" in openvpn) ln -sf /bin/true "$bin/openvpn" ;; esac ;;
  update) echo 'Reading package lists... Done' ;;
esac
)" + end);
    stands.addScript("dpkg", vars + start + end);
    stands.addScript("apt", vars + start + end);
    stands.add("apt-cache", " zyt-a | 1 | http://deb.example bookworm/main amd64 Packages\n");
    stands.add("dpkg-query", "", 1);
    stands.add("pgrep", "", 1);
    stands.add("systemctl", "");
    stands.add("systemd-tmpfiles", "");
    // The unit's command, detached, as systemd runs it.
    stands.addScript("systemd-run",
                     "shift 3\nZYT_TEST_UNIT=unit setsid \"$@\" </dev/null >/dev/null 2>&1 &\n");
    test::setEnv("PATH", stands.dir() + ":" + basics);
    root.write("/var/lib/zyt/.keep", "");
    aptState.write([](APTStatus& s) { s = {}; });
    pkgState.write([](PackagesState& s) { s = {}; });
  }
  ~PackageLockTest() override {
    test::setEnv("PATH", savedPath);
    aptState.write([](APTStatus& s) { s = {}; });
  }

  std::optional<std::string> savedPath;
};

struct Mark {
  bool start;
  std::string pid, who, command;
};

std::vector<Mark> readMarks(const std::string& text) {
  std::vector<Mark> out;
  for (const auto& line : text::split(text, "\n")) {
    const auto f = text::splitN(line, " ", 4);
    if (f.size() == 2 && f[0] == "end") out.push_back({false, f[1], "", ""});
    if (f.size() == 4 && f[0] == "start") out.push_back({true, f[1], f[2], f[3]});
  }
  return out;
}

TEST_F(PackageLockTest, FourPackageRunsStartedTogetherTakeTurns) {
  ReleaseManifest m;
  m.schema_version = 1;
  m.current_version = "2.0.0";
  m.tarball.url = "https://r.example/a.tgz";
  m.tarball.minisign_sig_url = "https://r.example/a.tgz.minisig";
  m.apt_packages.push_back({.name = "zyt-a", .version = "1", .reason = "cve"});
  updateState.write([&](UpdateState& s) { s.manifest = m; });

  std::vector<std::future<int>> calls;
  for (const char* route : {"/api/firewall/ips/install", "/api/vpn/openvpn/install",
                            "/api/system/updates/apt/apply", "/api/system/packages/upgrade"}) {
    calls.push_back(std::async(std::launch::async, [this, route] {
      return api.call("POST", route).status;
    }));
  }
  for (auto& c : calls) EXPECT_LT(c.get(), 300);
  const std::string status = "/var/lib/zyt/update-status.json";
  ASSERT_TRUE(test::waitUntil([&] {
    return root.exists("/var/lib/zyt/apt-history.json") && root.exists(status) &&
           root.read(status).find("\"stage\":\"complete\"") != std::string::npos;
  })) << root.read(status);
  EXPECT_NE(root.read("/var/lib/zyt/apt-history.json").find("\"overall\": \"success\""),
            std::string::npos)
      << root.read("/var/lib/zyt/apt-history.json");

  const std::string text = root.read("/marks");
  const auto marks = readMarks(text);
  // One run at a time, whoever runs it.
  std::string open;
  for (const Mark& mk : marks) {
    if (mk.start) {
      EXPECT_EQ(open, "") << "a run started beside another:\n" << text;
      open = mk.pid;
    } else {
      EXPECT_EQ(open, mk.pid) << text;
      open.clear();
    }
  }
  EXPECT_EQ(open, "");
  // The upgrade holds the lock for all its steps: nothing of the service's
  // comes between them.
  size_t first = marks.size(), last = 0, unitRuns = 0;
  std::map<std::string, bool> seen;
  for (size_t i = 0; i < marks.size(); ++i) {
    if (!marks[i].start) continue;
    if (marks[i].who == "unit") {
      first = std::min(first, i);
      last = i;
      ++unitRuns;
    }
    for (const char* what : {"install -y suricata", "openvpn", "zyt-a=1", "upgrade -y"}) {
      if (marks[i].command.find(what) != std::string::npos) seen[what] = true;
    }
  }
  EXPECT_EQ(unitRuns, 6u) << text;
  for (size_t i = first; i <= last && i < marks.size(); ++i) {
    if (marks[i].start) {
      EXPECT_EQ(marks[i].who, "unit") << text;
    }
  }
  EXPECT_EQ(seen.size(), 4u) << text;
}

// The file lock is what another process sees: while one holds it, the
// service cannot take the lock, the inventory does not wait for it, and a
// package run starts only once it is let go.
TEST_F(PackageLockTest, APackageRunWaitsForAnotherProcessHoldingTheLockFile) {
  const std::string lockFile = root.path(std::string(kPackageLockFile));
  root.write("/run/zyt/.keep", "");
  auto hold = [&](const std::string& body) {
    RunOptions o;
    o.argv = {"flock", lockFile, "-c", body};
    return std::async(std::launch::async, [o] { return runProcess(o); });
  };
  const std::string held = test::shellQuote(root.path("/held"));
  auto first = hold("touch " + held + "; while [ ! -e " + test::shellQuote(root.path("/go")) +
                    " ]; do sleep 0.02; done; rm " + held);
  ASSERT_TRUE(test::waitUntil([&] { return root.exists("/held"); }));
  EXPECT_FALSE(aptLock.try_lock());
  // The upgrade's poll answers from the last inventory meanwhile.
  auto view = std::async(std::launch::async, [&] { return api.call("GET", "/api/system/packages").status; });
  const bool answered = view.wait_for(10s) == std::future_status::ready;
  root.write("/go", "");
  EXPECT_TRUE(answered) << "the inventory waited for the lock";
  EXPECT_EQ(view.get(), 200);
  EXPECT_TRUE(stands.calls("apt").empty());
  EXPECT_FALSE(first.get().error);
  EXPECT_TRUE(aptLock.try_lock());
  aptLock.unlock();

  // Held a moment, then let go: the run begins after.
  auto second = hold("touch " + held + "; sleep 0.3; date +%s%N > " +
                     test::shellQuote(root.path("/let-go")));
  ASSERT_TRUE(test::waitUntil([&] { return root.exists("/held"); }));
  stands.addScript("apt-get", "date +%s%N\n");
  const RunResult r = tools::run("apt-get", {"update"});
  EXPECT_FALSE(second.get().error);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_GE(std::stoll(r.out), std::stoll(root.read("/let-go")));
}

}  // namespace
}  // namespace zyt::system
