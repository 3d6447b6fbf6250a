#include "system/apt_pinned.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "system/apt_stand_ins.h"
#include "system/system_fixture.h"
#include "platform/text.h"
#include "platform/process.h"
#include "system/package_lock.h"
#include "platform/json_value.h"
#include "support/wait.h"

namespace zyt::system {
namespace {

using namespace std::chrono_literals;

std::string realInstalledVersion(const std::string& name) {
  RunOptions o;
  o.argv = {"/usr/bin/dpkg-query", "-W", "-f=${Version}", "--", name};
  return runProcess(o).out;
}

class AptPinnedTest : public test::SystemRootTest {
 protected:
  AptPinnedTest() : tools(stands, root) {
    root.write("/var/lib/zyt/.keep", "");
    aptState.write([](APTStatus& s) { s = {}; });
  }
  void cache(std::vector<std::pair<std::string, std::string>> pins) {
    ReleaseManifest m;
    m.schema_version = 1;
    m.current_version = "2.0.0";
    m.tarball.url = "https://r.example/a.tgz";
    m.tarball.minisign_sig_url = "https://r.example/a.tgz.minisig";
    for (auto& [n, v] : pins) m.apt_packages.push_back({.name = n, .version = v, .reason = "cve"});
    updateState.write([&](UpdateState& s) { s.manifest = m; });
  }
  test::AptTools tools;
};

TEST_F(AptPinnedTest, ViewWithoutManifestAndWithEveryPinInstalled) {
  json::Value v = callJSON("GET", "/api/system/updates/apt", 200);
  EXPECT_TRUE(v["upgradeable"].is_null());
  EXPECT_EQ(v["mirror_reachable"], true);
  EXPECT_FALSE(v["mirror_last_sync"].get<std::string>().empty());

  const std::string coreutils = realInstalledVersion("coreutils");
  ASSERT_FALSE(coreutils.empty());
  cache({{"coreutils", coreutils}});
  v = callJSON("GET", "/api/system/updates/apt", 200);
  EXPECT_TRUE(v["upgradeable"].is_array() && v["upgradeable"].empty()) << v;
}

TEST_F(AptPinnedTest, MirrorFailureTextStaysUntilAGoodRefresh) {
  tools.failUpdate();
  json::Value v = callJSON("GET", "/api/system/updates/apt", 200);
  EXPECT_EQ(v["mirror_reachable"], false);
  EXPECT_EQ(v["install_status"], "mirror unreachable: E: Failed to fetch mirror: no route\n");
  EXPECT_EQ(v["install_in_progress"], false);
  tools.mendUpdate();
  v = callJSON("GET", "/api/system/updates/apt", 200);
  EXPECT_EQ(v["mirror_reachable"], true);
  EXPECT_FALSE(v.contains("install_status")) << v;
}

TEST_F(AptPinnedTest, RowsCarryTheirBlockers) {
  const std::string longOut(120, 'x');
  tools.offer("zyt-unknown", "1.0");
  tools.offer("zyt-removed", "1.0-1");
  tools.offer("zyt-sim", "3.1");
  tools.failSimulate("zyt-sim", longOut);
  cache({{"zyt-unknown", "1.0"},
         {"zyt-removed", "1.0-1"},
         {"zyt-absent", "2.0"},
         {"zyt-sim", "3.1"}});
  const json::Value rows = callJSON("GET", "/api/system/updates/apt", 200)["upgradeable"];
  ASSERT_EQ(rows.size(), 4u) << rows;
  EXPECT_EQ(
      rows[0].dump(),
      R"({"name":"zyt-unknown","installed_version":"","target_version":"1.0","reason":"cve","upgrade_ready":true})");
  EXPECT_EQ(rows[1]["installed_version"], "") << "removed but not purged is not installed";
  EXPECT_EQ(rows[1]["upgrade_ready"], true);
  EXPECT_EQ(rows[2]["upgrade_blocker"], "target version not in mirror");
  EXPECT_EQ(rows[3]["upgrade_blocker"], "dpkg simulate: " + std::string(80, 'x') + "...");
  for (const char* tool : {"apt-cache", "dpkg-query", "apt-get"}) {
    for (const auto& call : stands.calls(tool)) {
      if (call[0] == "update") continue;
      ASSERT_GE(call.size(), 2u);
      EXPECT_EQ(call[call.size() - 2], "--") << tool << " " << text::join(call, " ");
    }
  }
}

TEST_F(AptPinnedTest, ApplyOutcomesAndHistory) {
  // Not in the mirror: refused before any install.
  cache({{"zyt-a", "1"}});
  EXPECT_EQ(applyAPTUpgrades().message(),
            "preflight: zyt-a not upgrade-ready (target version not in mirror)");
  // The second of three fails: the third is never tried.
  for (const char* n : {"zyt-a", "zyt-b", "zyt-c"}) tools.offer(n, "1");
  tools.failInstall("zyt-b");
  cache({{"zyt-a", "1"}, {"zyt-b", "1"}, {"zyt-c", "1"}});
  EXPECT_EQ(applyAPTUpgrades().message(),
            "apt-get install zyt-b failed: E: install of zyt-b broke\n");
  for (const auto& call : stands.calls("apt-get")) {
    if (call[2] != "--simulate") {
      EXPECT_NE(call.back(), "zyt-c=1") << text::join(call, " ");
    }
  }
  // All three go through.
  cache({{"zyt-a", "1"}, {"zyt-c", "1"}});
  EXPECT_FALSE(applyAPTUpgrades());
  cache({});
  EXPECT_EQ(applyAPTUpgrades().message(), "nothing to upgrade");

  const json::Value h = callJSON("GET", "/api/system/updates/apt/history", 200)["entries"];
  ASSERT_EQ(h.size(), 3u) << h;
  EXPECT_EQ(h[0]["overall"], "success");
  EXPECT_EQ(h[0]["detail"], "2 packages upgraded");
  EXPECT_EQ(h[1]["overall"], "partial");
  EXPECT_EQ(h[1]["detail"], "stopped at zyt-b: E: install of zyt-b broke\n");
  ASSERT_EQ(h[1]["packages"].size(), 2u);
  EXPECT_EQ(h[1]["packages"][0]["outcome"], "success");
  EXPECT_EQ(h[1]["packages"][1]["outcome"], "failed");
  EXPECT_EQ(h[2]["overall"], "failed");
  EXPECT_TRUE(h[2]["packages"].is_null());
  EXPECT_EQ(h[2]["detail"], "preflight: zyt-a \u2014 target version not in mirror");
  EXPECT_FALSE(aptStateCopy().install_in_progress);
}

TEST_F(AptPinnedTest, ApplyWaitsForTheHolderOfThePackageLock) {
  EXPECT_EQ(callJSON("GET", "/api/system/updates/apt/history", 200)["entries"], nullptr);
  tools.offer("zyt-a", "1");
  cache({{"zyt-a", "1"}});
  std::unique_lock held(aptLock);
  setAptInstall(true, "installing wireguard-tools");
  EXPECT_EQ(callJSON("POST", "/api/system/updates/apt/apply", 202)["started"], true);
  EXPECT_TRUE(test::waitUntil([] { return aptLock.waiting() == 1; }));
  EXPECT_TRUE(stands.calls("apt-get").empty());
  EXPECT_EQ(aptStateCopy().install_status, "installing wireguard-tools");
  setAptInstall(false, "");
  held.unlock();
  ASSERT_TRUE(test::waitUntil([] { return !readAPTHistory().entries.empty(); }));
  EXPECT_EQ(readAPTHistory().entries.at(0).overall, "success");
  EXPECT_EQ(callJSON("GET", "/api/system/updates/apt/apply", 405)["error"], "method not allowed");
}

}  // namespace
}  // namespace zyt::system
