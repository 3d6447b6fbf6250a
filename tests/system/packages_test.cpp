#include "system/packages.h"

#include <gtest/gtest.h>

#include <future>

#include "system/system_fixture.h"
#include "platform/text.h"
#include "platform/process.h"
#include "platform/json_value.h"

namespace zyt::system {
namespace {

class PackagesTest : public test::SystemRootTest {
 protected:
  PackagesTest() {
    pkgState.write([](PackagesState& s) { s = {}; });
    stands.add("pgrep", "", 1);  // no package tool runs
    stands.add("dpkg", "");
    stands.add("systemctl", "");
    // The unit's command runs at once, in the foreground.
    stands.addScript("systemd-run", "shift 3\nexec \"$@\"\n");
    // Each call keeps the status file as it then reads.
    stands.addScript(
        "apt-get", "st=" + test::shellQuote(root.path("/var/lib/zyt/update-status.json")) +
                       "\ncat \"$st\" >> " + test::shellQuote(root.path("/var/lib/zyt/statuses")) +
                       R"(
case "$1" in
  install)
    if [ -e )" + test::shellQuote(root.path("/ctl/install-output")) +
                       R"( ]; then
      cat )" + test::shellQuote(root.path("/ctl/install-output")) +
                       R"(
    fi
    [ -e )" + test::shellQuote(root.path("/ctl/install-fails")) +
                       R"( ] && [ "$2" = -y ] && [ "$3" = -o ] && exit 100
    ;;
esac
exit 0
)");
    stands.add("apt", "Listing... Done\n");
    root.write("/ctl/.keep", "");
  }

  UpgradeStatus finalStatus() {
    EXPECT_TRUE(root.exists("/var/lib/zyt/update-status.json"));
    UpgradeStatus s;
    EXPECT_FALSE(json::unmarshal(root.read("/var/lib/zyt/update-status.json"), s));
    // Every status the script wrote parses.
    for (const auto& line : text::split(root.read("/var/lib/zyt/statuses"), "\n")) {
      if (line.empty()) continue;
      json::Value v;
      EXPECT_FALSE(json::parseWhole(line, v)) << line;
    }
    return s;
  }
};

TEST_F(PackagesTest, InventoryCountsOnlyInstalledAndOrdersOwnPackagesFirst) {
  stands.add("dpkg-query",
             "zyt-os\t1.0\tinstall ok installed\n"
             "zyt-meta\t2.0\tinstall ok installed\n"
             "nginx\t1.22\tinstall ok installed\n"
             "libfoo\t0.9\tinstall ok half-installed\n"
             "oldpkg\t0.1\tdeinstall ok config-files\n"
             "ghost\t\tunknown ok not-installed\n"
             "short\n");
  stands.add("apt",
             "Listing... Done\n"
             "nginx/stable 1.24 amd64 [upgradable from: 1.22]\n"
             "zyt-os/zyt 1.1 amd64 [upgradable from: 1.0]\n"
             "bash/stable 5.3 amd64 [upgradable from: 5.2]\n");
  root.write("/var/lib/zyt/update-status.json",
             R"({"in_progress":false,"stage":"failed","detail":"E: broke","success":false})");
  const json::Value v = callJSON("GET", "/api/system/packages", 200);
  EXPECT_EQ(v["total_installed"], 3);
  EXPECT_EQ(
      v["zyt_packages"].dump(),
      R"([{"name":"zyt-meta","installed_version":"2.0","upgradable":false,"is_zyt":true,"section":"zyt"},)"
      R"({"name":"zyt-os","installed_version":"1.0","candidate_version":"1.1","upgradable":true,"is_zyt":true,"section":"zyt"}])");
  ASSERT_EQ(v["upgradable"].size(), 3u);
  EXPECT_EQ(v["upgradable"][0]["name"], "zyt-os");
  EXPECT_EQ(v["upgradable"][1]["name"], "bash");
  EXPECT_EQ(v["upgradable"][1]["installed_version"], "");
  EXPECT_EQ(v["upgradable"][2]["name"], "nginx");
  EXPECT_EQ(v["upgradable_count"], 3);
  EXPECT_EQ(v["install_status"], "failed: E: broke");

  const json::Value ver = callJSON("GET", "/api/system/version", 200);
  EXPECT_EQ(ver["latest_candidate"], "1.1");
  EXPECT_EQ(ver["update_available"], true);
  EXPECT_TRUE(ver["reboot_packages"].is_null());
}

TEST_F(PackagesTest, CheckRepairsWithoutTouchingLocksAndKeepsAFailedMirror) {
  const json::Value before = callJSON("GET", "/api/system/version", 200);
  EXPECT_EQ(before["mirror_reachable"], false);
  EXPECT_EQ(before["last_checked"], "");

  stands.add("apt-get", std::string(300, 'e'), 100);
  stands.add("dpkg-query", "");
  json::Value v = callJSON("POST", "/api/system/packages/check", 200);
  EXPECT_EQ(v["mirror_reachable"], false);
  EXPECT_EQ(v["refresh_error"], "apt update failed: " + std::string(200, 'e') + "...");
  EXPECT_EQ(stands.calls("dpkg"), (std::vector<std::vector<std::string>>{{"--configure", "-a"}}));
  // Only the repair when pgrep sees nothing; a busy tool skips even that.
  stands.add("pgrep", "123\n", 0);
  v = callJSON("GET", "/api/system/packages", 200);
  EXPECT_EQ(v["mirror_reachable"], false);
  EXPECT_FALSE(v["refresh_error"].get<std::string>().empty());
  (void)callJSON("POST", "/api/system/packages/check", 200);
  EXPECT_EQ(stands.calls("dpkg").size(), 1u);
}

TEST_F(PackagesTest, UpgradeRunsTheScriptAsItsUnit) {
  struct Case {
    const char* body;
    std::string unit;
    std::string target;
    std::vector<std::string> install;  // the install call, empty for FULL
  } cases[] = {
      {"", "zyt-upgrade-FULL", "FULL", {}},
      {R"({"packages":["nginx","bad;name","--allow-unauthenticated"]})",
       "zyt-upgrade-nginx",
       "nginx",
       {"install", "-y", "-o", "Dpkg::Options::=--force-confold", "--", "nginx"}},
      {R"({"packages":["a b"]})",
       "zyt-upgrade-all",
       "",
       {"install", "-y", "-o", "Dpkg::Options::=--force-confold", "--"}},
  };
  for (const auto& c : cases) {
    const size_t callsBefore = stands.calls("systemd-run").size();
    const json::Value r = callJSON("POST", "/api/system/packages/upgrade", 202, c.body);
    EXPECT_EQ(r["poll_url"], "/api/system/packages");
    const auto run = stands.calls("systemd-run").at(callsBefore);
    EXPECT_EQ(run, (std::vector<std::string>{"--unit=" + c.unit, "--collect",
                                             "--setenv=DEBIAN_FRONTEND=noninteractive", "/bin/bash",
                                             root.path("/var/lib/zyt/run-upgrade.sh"), c.target}));
    const UpgradeStatus s = finalStatus();
    EXPECT_EQ(s.stage, "complete") << c.body << " " << s.detail;
    EXPECT_TRUE(s.success);
    EXPECT_FALSE(s.started_at.empty());
    EXPECT_FALSE(s.finished_at.empty());
    const auto calls = stands.calls("apt-get");
    const bool full = c.install.empty();
    EXPECT_EQ(std::count(calls.begin(), calls.end(),
                         full ? std::vector<std::string>{"upgrade", "-y", "--with-new-pkgs", "-o",
                                                         "Dpkg::Options::=--force-confold"}
                              : c.install),
              1)
        << c.body;
  }
  const json::Value log = callJSON("GET", "/api/system/packages/log", 200);
  EXPECT_NE(log["log"].get<std::string>().find("==> Update complete. System is up to date."),
            std::string::npos);
  EXPECT_EQ(log["finished"], true);
  EXPECT_EQ(log["stage"], "complete");

  RunOptions syntax;
  syntax.argv = {"bash", "-n", root.path("/var/lib/zyt/run-upgrade.sh")};
  syntax.combinedOutput = true;
  const RunResult n = runProcess(syntax);
  EXPECT_FALSE(n.error) << n.out;
}

TEST_F(PackagesTest, KernelUnpackLeavesMarkersAndHostileOutputStillParses) {
  root.write("/ctl/install-output",
             "Unpacking linux-image-6.1.0-20-amd64 (6.1.85-1) over (6.1.76-1) ...\n"
             "Unpacking libc6:amd64 (2.36-9) ...\nUnpacking systemd-timesyncd (252) ...\n"
             "E: path C:\\tmp \"quoted\" \x01\x1b[31m bell\a\n");
  root.write("/ctl/install-fails", "");
  stands.add("apt", "Listing... Done\nnginx/stable 1.24 amd64 [upgradable from: 1.22]\n");
  (void)callJSON("POST", "/api/system/packages/upgrade", 202, R"({"packages":["nginx"]})");
  const UpgradeStatus s = finalStatus();
  EXPECT_EQ(s.stage, "failed");
  EXPECT_FALSE(s.success);
  EXPECT_EQ(s.detail.find('"'), std::string::npos) << s.detail;
  EXPECT_NE(s.detail.find("C:\\tmp"), std::string::npos) << s.detail;
  EXPECT_EQ(root.read("/var/lib/zyt/reboot-required.pkgs"),
            "libc6\nlinux-image-6.1.0-20-amd64\nsystemd\n");
  const json::Value v = callJSON("GET", "/api/system/version", 200);
  EXPECT_EQ(v["reboot_required"], true);
  EXPECT_EQ(v["reboot_packages"].dump(), R"(["libc6","linux-image-6.1.0-20-amd64","systemd"])");
  // The system's own markers count too, names merged once.
  root.write("/run/reboot-required.pkgs", "systemd\nlinux-base\n");
  EXPECT_EQ(callJSON("GET", "/api/system/version", 200)["reboot_packages"].dump(),
            R"(["libc6","linux-image-6.1.0-20-amd64","systemd","linux-base"])");
}

TEST_F(PackagesTest, GuardAndLauncherFailures) {
  const std::string running = R"({"in_progress":true,"stage":"installing","success":false})";
  root.write("/var/lib/zyt/update-status.json", running);
  // An active unit: 409, nothing written.
  stands.add("systemctl", "zyt-upgrade-FULL.service loaded active running /bin/bash\n");
  EXPECT_EQ(callJSON("POST", "/api/system/packages/upgrade", 409)["error"],
            "an upgrade is already in progress");
  EXPECT_FALSE(root.exists("/var/lib/zyt/run-upgrade.sh"));
  EXPECT_EQ(root.read("/var/lib/zyt/update-status.json"), running);

  // Neither launcher starts: 500, the old status stands, no script.
  stands.add("systemctl", "");
  stands.add("systemd-run", "Failed to connect to bus\n", 1);
  stands.add("setsid", "", 1);
  EXPECT_EQ(callJSON("POST", "/api/system/packages/upgrade", 500)["error"],
            "could not start upgrade: systemd-run failed (exit status 1: Failed to connect to "
            "bus\n) and setsid fallback failed (exit status 1)");
  EXPECT_FALSE(root.exists("/var/lib/zyt/run-upgrade.sh"));
  EXPECT_EQ(root.read("/var/lib/zyt/update-status.json"), running);

  // No unit and no script process: the old run was interrupted, a new one starts.
  stands.addScript("systemd-run", "shift 3\nexec \"$@\"\n");
  (void)callJSON("POST", "/api/system/packages/upgrade", 202);
  EXPECT_EQ(finalStatus().stage, "complete");
  EXPECT_EQ(callJSON("GET", "/api/system/packages/upgrade", 405)["error"], "method not allowed");
}

TEST_F(PackagesTest, TwoStartsTogetherRunOneUpgrade) {
  // The unit shows as active only once systemd-run has returned.
  const std::string active = root.path("/ctl/active");
  stands.addScript("systemd-run",
                   "sleep 0.5\nprintf '%s.service loaded active running x\\n' \"${1#--unit=}\" > " +
                       test::shellQuote(active) + "\n");
  stands.addScript("systemctl", "cat " + test::shellQuote(active) + " 2>/dev/null\nexit 0\n");
  auto first = std::async(std::launch::async,
                          [&] { return api.call("POST", "/api/system/packages/upgrade").status; });
  auto second = std::async(std::launch::async,
                           [&] { return api.call("POST", "/api/system/packages/upgrade").status; });
  std::vector<int> statuses = {first.get(), second.get()};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{202, 409}));
  EXPECT_EQ(stands.calls("systemd-run").size(), 1u);
}

}  // namespace
}  // namespace zyt::system
