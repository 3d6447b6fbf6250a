#include "vpn/vpn_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/tasks.h"
#include "support/api_call.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/wait.h"
#include "system/apt_pinned.h"
#include "platform/apt_recover.h"
#include "system/package_lock.h"
#include "system/release_manifest.h"
#include "inspection/ips_engine.h"

namespace zyt::vpn {
namespace {

using namespace std::chrono_literals;
using zyt::test::shellQuote;

constexpr const char* kLockFiles[] = {"/var/lib/apt/lists/lock", "/var/lib/dpkg/lock",
                                      "/var/lib/dpkg/lock-frontend"};
constexpr std::string_view kSkipped = "[recover] apt/dpkg is running; not touching locks";
constexpr std::string_view kUpdateFailure =
    "Err:1 http://deb.example bookworm InRelease\n"
    "  W: Failed to fetch http://deb.example/dists/bookworm/InRelease  Could not connect  \n"
    "W: Some index files failed to download. They have been ignored.\n"
    "E: Unable to fetch some archives\n";

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The bracketed lines of an install log: its section headers and notes, in order.
std::vector<std::string> sections(const std::string& log) {
  std::vector<std::string> out;
  for (const auto& line : text::split(log, "\n"))
    if (line.starts_with("[")) out.push_back(line);
  return out;
}

// Another process holding an fcntl write lock on `path`, as dpkg and apt do,
// until this object ends. A lock of the test's own process would not show:
// such locks never conflict within one process.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char ok = '0';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    locked_ = ok == '1';
    release_ = release[1];
  }
  ~LockHolder() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

// Stand-ins for the package tools on a search path that holds neither the
// real openvpn nor the real wg: apt-get answers from marker files in a control
// directory and "installs" a package by placing its program beside itself;
// dpkg-query prints a chosen status abbreviation or runs for real.
class VpnInstallTest : public ::testing::Test {
 protected:
  VpnInstallTest() : ctl(root.dir() + "/ctl"), savedPath(zyt::test::getEnv("PATH")) {
    root.write("/ctl/.keep", "");
    const std::string basics = root.dir() + "/basics";
    root.write("/basics/.keep", "");
    for (const char* tool : {"cat", "ln", "rm", "sleep"}) {
      EXPECT_EQ(::symlink((std::string("/usr/bin/") + tool).c_str(), (basics + "/" + tool).c_str()), 0);
    }
    const std::string c = "ctl=" + shellQuote(ctl) + "\nbin=" + shellQuote(stands.dir()) + "\n";
    stands.addScript("apt-get", c + R"(
for a; do last=$a; done
case "$1" in
  update)
    if [ -e "$ctl/update-hangs" ]; then echo 'Hit:1 http://deb.example bookworm InRelease'; sleep 30; fi
    i=0; while [ -e "$ctl/update-waits" ] && [ ! -e "$ctl/go" ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done
    if [ -e "$ctl/update-fails" ]; then cat "$ctl/update-fails"; exit 100; fi
    echo 'Reading package lists... Done'; exit 0 ;;
  install)
    case " $* " in *" -f "*) echo '0 upgraded, 0 newly installed.'; exit 0 ;; esac
    n=0; [ -e "$ctl/attempts" ] && read n < "$ctl/attempts"; n=$((n+1)); echo $n > "$ctl/attempts"
    if [ -e "$ctl/install-fails-$n" ]; then echo 'E: Sub-process /usr/bin/dpkg returned an error code (1)'; exit 100; fi
    echo "Setting up $last"
    if [ ! -e "$ctl/no-binary" ]; then
      case "$last" in openvpn) ln -sf /bin/true "$bin/openvpn" ;; wireguard-tools) ln -sf /bin/true "$bin/wg" ;; esac
    fi
    exit 0 ;;
esac
exit 0
)");
    stands.addScript("dpkg-query", c + R"(
for a; do last=$a; done
if [ -e "$ctl/status-$last" ]; then cat "$ctl/status-$last"; exit 0; fi
exec /usr/bin/dpkg-query "$@"
)");
    stands.addScript("pgrep", c + "[ -e \"$ctl/running-$2\" ] && exit 0\nexit 1\n");
    stands.add("dpkg", "dpkg: no packages left half-configured\n");
    stands.add("systemd-tmpfiles", "");
    zyt::test::setEnv("PATH", stands.dir() + ":" + basics);
    resetStatus();
  }
  ~VpnInstallTest() override {
    zyt::test::setEnv("PATH", savedPath);
    packageToolDeadline = std::chrono::minutes(20);
    resetStatus();
  }

  static void resetStatus() {
    system::aptState.write([](system::APTStatus& s) { s = {}; });
  }
  void mark(const std::string& file, std::string_view content = "") const {
    root.write("/ctl/" + file, content);
  }
  std::vector<std::vector<std::string>> aptCalls(std::string_view first) const {
    std::vector<std::vector<std::string>> out;
    for (auto& call : stands.calls("apt-get"))
      if (!call.empty() && call[0] == first) out.push_back(call);
    return out;
  }

  zyt::test::TempRoot root;
  zyt::test::StandIns stands;
  zyt::test::SignedInCaller api;
  std::string ctl;
  std::optional<std::string> savedPath;
};

TEST_F(VpnInstallTest, ReinstallFollowsThePackageStateAsPrinted) {
  mark("status-zyt-unpacked", "iU ");
  mark("status-zyt-half-configured", "iF ");
  mark("status-zyt-half-installed", "iH ");
  mark("status-zyt-reinst-required", "iiR");
  mark("status-zyt-short", "i");
  RunOptions real;
  real.argv = {"/usr/bin/dpkg-query", "-W", "-f=${db:Status-Abbrev}", "coreutils"};
  ASSERT_EQ(runProcess(real).out, "ii ") << "the real dpkg-query prints a trailing blank";

  const struct {
    const char* package;
    bool want;
  } cases[] = {
      {"zyt-unpacked", true},  {"zyt-half-configured", true}, {"zyt-half-installed", true},
      {"zyt-reinst-required", true}, {"zyt-short", false},
      {"coreutils", false},  // the real dpkg-query: healthy
      {"zyt-no-such-package", false},  // the real dpkg-query: prints nothing on standard output
  };
  for (const auto& c : cases) EXPECT_EQ(dpkgNeedsReinstall(c.package), c.want) << c.package;
  EXPECT_EQ(stands.calls("dpkg-query").at(0),
            (std::vector<std::string>{"-W", "-f=${db:Status-Abbrev}", "zyt-unpacked"}));
}

TEST_F(VpnInstallTest, ErrorSummary) {
  const std::string tail700 = std::string(700, 'b');
  const struct {
    const char* name;
    std::string output;
    std::string want;
  } cases[] = {
      {"error lines trimmed and joined", "Reading...\n  E: first broke  \r\nmore\nE: second broke\n",
       "E: first broke | E: second broke"},
      {"failed fetches count, other warnings do not", std::string(kUpdateFailure),
       "W: Failed to fetch http://deb.example/dists/bookworm/InRelease  Could not connect | "
       "E: Unable to fetch some archives"},
      {"no error line: the whole output trimmed", "\n  dpkg was interrupted\n\n", "dpkg was interrupted"},
      {"exactly 700 bytes stay whole", " " + tail700 + "\n", tail700},
      {"longer: its last 700 bytes", "a" + tail700 + "\n", "..." + tail700},
      {"an error mark inside a line does not count", "note E: not at the start", "note E: not at the start"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(aptErrorSummary(c.output), c.want) << c.name;
}

TEST_F(VpnInstallTest, RecoveryNeverRemovesLockFilesAndStepsAsideForTheirHolder) {
  root.write("/var/lib/dpkg/lock", "", 0640);
  root.write("/var/lib/dpkg/lock-frontend", "", 0640);
  // "/var/lib/apt/lists/lock" is missing: a missing file is free.
  std::string log;
  aptRecover(log);
  EXPECT_EQ(log,
            "[recover] dpkg --configure -a\ndpkg: no packages left half-configured\n\n"
            "[recover] apt-get install -f\n0 upgraded, 0 newly installed.\n\n");
  EXPECT_EQ(stands.calls("dpkg"), (std::vector<std::vector<std::string>>{{"--configure", "-a"}}));
  EXPECT_EQ(aptCalls("install"),
            (std::vector<std::vector<std::string>>{{"install", "-y", "-f", "-o", "Dpkg::Options::=--force-confold"}}));
  EXPECT_TRUE(root.exists("/var/lib/dpkg/lock") && root.exists("/var/lib/dpkg/lock-frontend"));

  root.write("/var/lib/apt/lists/lock", "", 0640);
  for (const char* file : kLockFiles) {
    SCOPED_TRACE(file);
    LockHolder holder(root.path(file));
    ASSERT_TRUE(holder.locked());
    EXPECT_TRUE(lockFileHeld(root.path(file)));
    log.clear();
    aptRecover(log);
    EXPECT_EQ(log, std::string(kSkipped) + "\n");
    for (const char* f : kLockFiles) EXPECT_TRUE(root.exists(f)) << f;
  }
  EXPECT_FALSE(lockFileHeld(root.path(kLockFiles[0]))) << "the holder has gone";
  EXPECT_EQ(stands.calls("dpkg").size(), 1u);

  // A running package tool is enough; the search stops at the first found.
  mark("running-apt");
  const size_t before = stands.calls("pgrep").size();
  log.clear();
  aptRecover(log);
  EXPECT_EQ(log, std::string(kSkipped) + "\n");
  const auto pgrep = stands.calls("pgrep");
  EXPECT_EQ(std::vector(pgrep.begin() + static_cast<std::ptrdiff_t>(before), pgrep.end()),
            (std::vector<std::vector<std::string>>{{"-x", "apt-get"}, {"-x", "apt"}}));
  EXPECT_EQ(stands.calls("dpkg").size(), 1u);
}

TEST_F(VpnInstallTest, AlreadyInstalledAnswersWithoutThePackageLock) {
  stands.add("openvpn", "");
  stands.add("wg", "");
  root.write("/var/lib/zyt/openvpn/.keep", "");
  ASSERT_EQ(::chmod(root.path("/var/lib/zyt/openvpn").c_str(), 0755), 0);
  std::unique_lock held(aptLock);
  for (const char* target : {"/api/vpn/openvpn/install", "/api/vpn/wireguard/install"}) {
    auto reply = std::async(std::launch::async, [&] { return api.call("POST", target); });
    const bool answered = reply.wait_for(test::kPatience) == std::future_status::ready;
    EXPECT_TRUE(answered) << target << " waited for the package lock";
    if (!answered) held.unlock();
    const auto res = reply.get();
    EXPECT_EQ(res.status, 200) << target;
    EXPECT_EQ(res.body, "{\"ok\":true,\"already\":true}\n") << target;
    if (!held.owns_lock()) held.lock();
  }
  EXPECT_TRUE(stands.calls("apt-get").empty());
  EXPECT_TRUE(stands.calls("pgrep").empty());
  EXPECT_FALSE(root.exists("/var/lib/zyt/openvpn/install.log"));
  EXPECT_FALSE(root.exists("/var/lib/zyt/wireguard-install.log"));
  // Only the OpenVPN route prepares its directories.
  EXPECT_EQ(stands.calls("systemd-tmpfiles"), (std::vector<std::vector<std::string>>{{"--create"}}));
  EXPECT_EQ(modeOf(root.path("/run/openvpn-server")), 0710u);
  EXPECT_EQ(modeOf(root.path("/etc/openvpn/server")), 0755u);
  EXPECT_EQ(modeOf(root.path("/var/lib/zyt/openvpn")), 0700u) << "an existing state directory is narrowed";
  EXPECT_EQ(modeOf(root.path("/var/lib/zyt/openvpn/ccd")), 0700u);
}

TEST_F(VpnInstallTest, BrokenOpenVPNIsReinstalledAndLogged) {
  mark("status-openvpn", "iU ");
  const auto res = api.call("POST", "/api/vpn/openvpn/install");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true,\"installed\":true}\n");
  EXPECT_EQ(root.read("/var/lib/zyt/openvpn/install.log"),
            "[recover] dpkg --configure -a\ndpkg: no packages left half-configured\n\n"
            "[recover] apt-get install -f\n0 upgraded, 0 newly installed.\n\n"
            "[update]\nReading package lists... Done\n\n"
            "[install] dpkg reports openvpn broken; using --reinstall\n"
            "[install]\nSetting up openvpn\n\n");
  EXPECT_EQ(modeOf(root.path("/var/lib/zyt/openvpn/install.log")), 0600u);
  EXPECT_EQ(modeOf(root.path("/var/lib/zyt/openvpn")), 0700u);
  EXPECT_EQ(aptCalls("update"),
            (std::vector<std::vector<std::string>>{{"update", "-o", "Acquire::ForceIPv4=true"}}));
  EXPECT_EQ(aptCalls("install").back(),
            (std::vector<std::string>{"install", "-y", "--no-install-recommends", "-o",
                                      "Dpkg::Options::=--force-confold", "--reinstall", "openvpn"}));
  EXPECT_EQ(stands.calls("systemd-tmpfiles").size(), 1u);
  EXPECT_EQ(modeOf(root.path("/var/lib/zyt/openvpn/ccd")), 0700u);
  const system::APTStatus s = system::aptStateCopy();
  EXPECT_FALSE(s.install_in_progress);
  EXPECT_EQ(s.install_status, "");
}

TEST_F(VpnInstallTest, FailuresAnswerWithTheSummaryAndAlwaysLeaveTheLog) {
  const std::string ovpnLog = root.path("/var/lib/zyt/openvpn/install.log");
  const std::string wgLog = root.path("/var/lib/zyt/wireguard-install.log");
  const std::vector<std::string> recovered = {"[recover] dpkg --configure -a", "[recover] apt-get install -f"};
  auto then = [&](std::vector<std::string> more) {
    std::vector<std::string> all = recovered;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::vector<std::string> retried = {"[install]",
                                            "[install] first attempt failed; retrying with --reinstall",
                                            "[install retry]"};
  const struct {
    const char* name;
    const char* target;
    std::vector<std::string> marks;
    int status;
    std::string reply;  // the error, or the whole body on success
    std::vector<std::string> sections;
    bool stateDir = true;
  } cases[] = {
      {"update fails", "/api/vpn/openvpn/install", {"update-fails"}, 500,
       "apt-get update failed: W: Failed to fetch http://deb.example/dists/bookworm/InRelease  Could not connect"
       " | E: Unable to fetch some archives (full log: " + ovpnLog + ")",
       then({"[update]"})},
      {"update outlives its deadline", "/api/vpn/wireguard/install", {"update-hangs"}, 500,
       "apt-get update failed: Hit:1 http://deb.example bookworm InRelease (full log: " + wgLog + ")",
       then({"[update]"})},
      {"first attempt fails, the retry installs", "/api/vpn/wireguard/install", {"install-fails-1"}, 200,
       "{\"ok\":true,\"installed\":true}\n", then({"[update]", retried[0], retried[1], retried[2]})},
      {"both attempts fail", "/api/vpn/openvpn/install", {"install-fails-1", "install-fails-2"}, 500,
       "E: Sub-process /usr/bin/dpkg returned an error code (1) (full log: " + ovpnLog + ")",
       then({"[update]", retried[0], retried[1], retried[2]})},
      {"installed but the program is still missing", "/api/vpn/openvpn/install", {"no-binary"}, 500,
       "apt reported success but the openvpn binary is still missing (full log: " + ovpnLog + ")",
       then({"[update]", "[install]"})},
      {"installed but wg is still missing", "/api/vpn/wireguard/install", {"no-binary"}, 500,
       "apt reported success but the wg binary is still missing (full log: " + wgLog + ")",
       then({"[update]", "[install]"})},
      {"dpkg runs: recovery skipped, the install goes on", "/api/vpn/wireguard/install", {"running-dpkg"}, 200,
       "{\"ok\":true,\"installed\":true}\n", {std::string(kSkipped), "[update]", "[install]"}},
      {"no state directory: the WireGuard log is not written", "/api/vpn/wireguard/install", {"update-fails"},
       // The reply says why there is no log, not where it would be.
       500,
       "apt-get update failed: W: Failed to fetch http://deb.example/dists/bookworm/InRelease  Could not connect"
       " | E: Unable to fetch some archives (no log: open " + wgLog + ".tmp: no such file or directory)",
       {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    for (const char* dir : {"/ctl", "/var/lib/zyt"}) std::filesystem::remove_all(root.path(dir), ec);
    for (const char* program : {"/openvpn", "/wg"}) std::filesystem::remove(stands.dir() + program, ec);
    root.write("/ctl/.keep", "");
    if (c.stateDir) root.write("/var/lib/zyt/.keep", "");
    for (const auto& m : c.marks) mark(m, m == "update-fails" ? kUpdateFailure : "");
    const bool hangs = std::find(c.marks.begin(), c.marks.end(), "update-hangs") != c.marks.end();
    packageToolDeadline = hangs ? std::chrono::milliseconds(300) : std::chrono::minutes(20);

    const auto start = std::chrono::steady_clock::now();
    const auto res = api.call("POST", c.target);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.status == 200 ? c.reply : zyt::test::errorReply(c.reply));

    const bool ovpn = std::string_view(c.target).find("openvpn") != std::string_view::npos;
    const std::string& logPath = ovpn ? ovpnLog : wgLog;
    if (c.stateDir) {
      std::string log;
      ASSERT_FALSE(readFile(logPath, log));
      EXPECT_EQ(sections(log), c.sections) << log;
      EXPECT_EQ(modeOf(logPath), 0600u);
    } else {
      EXPECT_FALSE(root.exists("/var/lib/zyt")) << "the WireGuard installer creates no directory";
    }
    const system::APTStatus s = system::aptStateCopy();
    EXPECT_FALSE(s.install_in_progress);
    EXPECT_EQ(s.install_status, "");
    std::unique_lock free(aptLock, std::try_to_lock);
    EXPECT_TRUE(free.owns_lock()) << "the package lock is released";
  }
}

// Another installer waits for the package lock and then runs its own steps;
// a second request for the installer that runs takes that run's reply.
TEST_F(VpnInstallTest, AnotherInstallerWaitsForTheLockAndTheSameOneJoinsTheRun) {
  root.write("/var/lib/zyt/.keep", "");
  mark("update-waits");
  auto first = std::async(std::launch::async, [&] { return api.call("POST", "/api/vpn/wireguard/install"); });
  ASSERT_TRUE(test::waitUntil([&] { return !aptCalls("update").empty(); }));
  ASSERT_EQ(aptCalls("update").size(), 1u);
  system::APTStatus s = system::aptStateCopy();
  EXPECT_TRUE(s.install_in_progress);
  EXPECT_EQ(s.install_status, "installing wireguard-tools");

  const size_t joiners = sharedRunJoiners();
  auto second = std::async(std::launch::async, [&] { return api.call("POST", "/api/vpn/openvpn/install"); });
  auto third = std::async(std::launch::async, [&] { return api.call("POST", "/api/vpn/wireguard/install"); });
  // The second waits for the package lock, the third for the run it joins.
  EXPECT_TRUE(test::waitUntil(
      [&] { return aptLock.waiting() == 1 && sharedRunJoiners() == joiners + 1; }));
  EXPECT_EQ(aptCalls("update").size(), 1u) << "the others wait for the package lock";
  mark("go");
  for (auto* f : {&first, &second, &third}) {
    const auto res = f->get();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"ok\":true,\"installed\":true}\n");
  }
  // Two runs: the first (shared by the third) and the second's own.
  EXPECT_EQ(aptCalls("update").size(), 2u);
  EXPECT_EQ(stands.calls("pgrep").size(), 6u);
  s = system::aptStateCopy();
  EXPECT_FALSE(s.install_in_progress);
  EXPECT_EQ(s.install_status, "");

  const auto res = api.call("POST", "/api/vpn/wireguard/install");
  EXPECT_EQ(res.body, "{\"ok\":true,\"already\":true}\n");
  EXPECT_EQ(aptCalls("update").size(), 2u);
}

TEST_F(VpnInstallTest, Refusals) {
  std::vector<zyt::test::RefusalCase> cases;
  for (const char* target : {"/api/vpn/openvpn/install", "/api/vpn/wireguard/install"}) {
    cases.push_back({"no session", "POST", target, "", 401, "not authenticated", false});
    cases.push_back({"GET", "GET", target, "", 405, "method not allowed"});
    cases.push_back({"PUT", "PUT", target, "{}", 405, "method not allowed"});
  }
  zyt::test::expectRefusals(api, cases, [&] { EXPECT_TRUE(stands.calls("apt-get").empty()); });
}

}  // namespace
}  // namespace zyt::vpn

namespace zyt::vpn {
namespace {

// The three installers of the service started together: the engine's
// install, a VPN tool's and the pinned upgrade. Each package run records its
// start and its end; the first holds until the other two installers wait for
// the package lock, so that two runs at once would show as two starts in a row.
TEST_F(VpnInstallTest, PackageRunsOfEveryInstallerFollowOneAnother) {
  const std::string record = root.dir() + "/package-runs.log";
  const std::string c = "ctl=" + shellQuote(ctl) + "\nbin=" + shellQuote(stands.dir()) +
                        "\nrecord=" + shellQuote(record) + "\n";
  const std::string bracket = R"(echo "start $$ ${0##*/} $*" >>"$record"
trap 'echo "end $$" >>"$record"' EXIT
i=0; while [ ! -e "$ctl/go" ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done
)";
  stands.addScript("apt-get", c + bracket + R"(
for a; do last=$a; done
case "$1" in
  install)
    case " $* " in *" --simulate "*) echo "Inst $last"; exit 0 ;; esac
    case "$last" in wireguard-tools) ln -sf /bin/true "$bin/wg" ;; esac
    echo "Setting up $last" ;;
esac
exit 0
)");
  stands.addScript("dpkg", c + bracket + "exit 0\n");
  stands.add("apt-cache", " zyt-a | 1 | http://deb.example bookworm/main amd64 Packages\n");
  stands.add("systemctl", "");
  system::ReleaseManifest m;
  m.schema_version = 1;
  m.current_version = "2.0.0";
  m.tarball.url = "https://r.example/a.tgz";
  m.tarball.minisign_sig_url = "https://r.example/a.tgz.minisig";
  m.apt_packages.push_back({.name = "zyt-a", .version = "1", .reason = "cve"});
  system::updateState.write([&](system::UpdateState& s) { s.manifest = m; });

  std::string ipsOutput;
  Steps ipsWarnings;
  auto ips = std::async(std::launch::async, [&] { return inspection::installIPSEngine(ipsOutput, ipsWarnings); });
  auto wg = std::async(std::launch::async, [] {
    return installVPNTool(VPNTool::kWireGuard, system::setAptInstall).error.message();
  });
  auto apt = std::async(std::launch::async, [] { return system::applyAPTUpgrades().message(); });
  const auto starts = [&] {
    std::string log;
    (void)readFile(record, log);  // not there before the first run
    size_t n = 0;
    for (const auto& line : text::split(text::trimSpace(log), "\n")) n += line.starts_with("start ");
    return n;
  };
  EXPECT_TRUE(test::waitUntil([&] { return aptLock.waiting() == 2 && starts() == 1; }));
  mark("go");
  (void)ips.get();  // the engine's own files may not be writable here; its apt step ran
  EXPECT_EQ(wg.get(), "");
  EXPECT_EQ(apt.get(), "");
  system::updateState.write([](system::UpdateState& s) { s.manifest.reset(); });

  std::string runs;
  ASSERT_FALSE(readFile(record, runs));
  std::string open;  // the run that has started and not yet ended
  std::vector<std::string> started;
  for (const auto& line : text::split(text::trimSpace(runs), "\n")) {
    const auto f = text::splitN(line, " ", 3);
    ASSERT_GE(f.size(), 2u) << line;
    if (f[0] == "start") {
      EXPECT_EQ(open, "") << "two package runs at once:\n" << runs;
      open = f[1];
      started.push_back(f.size() > 2 ? f[2] : "");
    } else {
      EXPECT_EQ(open, f[1]) << runs;
      open.clear();
    }
  }
  EXPECT_EQ(open, "") << runs;
  for (const char* want : {"apt-get install -y suricata",
                           "apt-get install -y --no-install-recommends -o "
                           "Dpkg::Options::=--force-confold wireguard-tools",
                           "apt-get install -y --no-install-recommends -- zyt-a=1",
                           "dpkg --configure -a"}) {
    EXPECT_NE(std::find(started.begin(), started.end(), want), started.end()) << want << "\n" << runs;
  }
}

}  // namespace
}  // namespace zyt::vpn
