// A release install against the built service: the restart is driven by the
// test through the systemctl stand-in, and the process that comes up after
// it confirms the swap, or the timer's command moves the old release back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/release_server.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "platform/sha256.h"
#include "support/program_process.h"
#include "support/wait.h"
#include "service/service_fixture.h"

namespace zyt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

RunResult sh(const std::string& cmd, std::vector<std::string> env = {}) {
  RunOptions o;
  o.argv = {"/bin/bash", "-c", cmd};
  o.combinedOutput = true;
  o.extraEnv = std::move(env);
  // Packing the debug build's program takes a while on a loaded machine.
  o.timeout = std::chrono::minutes(5);
  return runProcess(o);
}

class ReleaseRestartTest : public test::SystemTest {
 protected:
  ReleaseRestartTest() : SystemTest("{}", "60", "zyt-update-standin") {}

  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped()) return;
    // Inside the test's own namespace, where the service will look for it.
    server.emplace();
    work = test::makeTempDir("zyt-release-sys");
    ASSERT_FALSE(
        sh("cd " + test::shellQuote(work) + " && minisign -G -W -p k.pub -s k.sec >/dev/null 2>&1")
            .error);
    std::string pub;
    ASSERT_FALSE(readFile(work + "/k.pub", pub));
    root_.write("/etc/zyt/release-pubkeys/zyt-release.pub", pub);
    root_.write("/opt/zyt-os/packages/zytd/zyt-api", "old program", 0755);
    root_.write("/opt/zyt-os/VERSION", "1.0.0\n");
    // The restart of our own unit is left to the test; the timer's command
    // is recorded, not armed.
    marker = state_ + "/restart-asked";
    tools_.addScript("systemctl", "if [ \"$1\" = restart ]; then : > " + test::shellQuote(marker) +
                                      "; exit 0; fi\nexit 0\n");
    tools_.add("systemd-run", "");
    env_["ZYT_UPDATE_CA_FILE"] = test::getEnv("ZYT_UPDATE_CA_FILE").value_or("");
    env_["ZYT_UPDATE_MANIFEST_URL"] = test::getEnv("ZYT_UPDATE_MANIFEST_URL").value_or("");
  }
  void TearDown() override {
    server.reset();
    if (!work.empty()) fs::remove_all(work);
    SystemTest::TearDown();
  }

  // Publishes release 1.1.0 whose program file is `program`.
  void publish(const std::string& program) {
    const std::string tree = work + "/tree";
    fs::create_directories(tree);
    const RunResult packed =
        sh("cp -a " + test::shellQuote(program) + " " + test::shellQuote(tree + "/zyt-api") +
           " && cd " + test::shellQuote(tree) +
           " && tar -czf ../r.tgz . && minisign -S -s ../k.sec -m ../r.tgz -x "
           "../r.tgz.minisig >/dev/null");
    ASSERT_FALSE(packed.error) << packed.error.message() << "\n" << packed.out;
    std::string archive, sig;
    ASSERT_FALSE(readFile(work + "/r.tgz", archive));
    ASSERT_FALSE(readFile(work + "/r.tgz.minisig", sig));
    server->serve("/r.tgz", {.body = archive});
    server->serve("/r.tgz.minisig", {.body = sig});
    json::Value m = {{"schema_version", 1},
                     {"current_version", "1.1.0"},
                     {"released_at", "2026-12-01T00:00:00Z"},
                     {"tarball",
                      {{"url", server->url("/r.tgz")},
                       {"sha256", sha256sum(archive)},
                       {"size_bytes", archive.size()},
                       {"minisign_sig_url", server->url("/r.tgz.minisig")}}},
                     {"apt_packages", json::Value::array()},
                     {"preflight", json::Value::object()}};
    server->serve("/manifest.json", {.body = m.dump()});
  }

  // Check, apply, and wait for the restart the install asks for.
  void installUntilRestart(test::ApiProcess& api) {
    const std::string cookie = signIn(api.port());
    test::HttpClient c("127.0.0.1", api.port());
    c.setReadTimeout(std::chrono::seconds(60));
    auto check = c.post("/api/system/updates/check", {{"Cookie", cookie}}, "", "application/json");
    ASSERT_TRUE(check);
    ASSERT_EQ(check->status, 200) << check->body;
    auto apply = c.post("/api/system/updates/apply", {{"Cookie", cookie}}, "", "application/json");
    ASSERT_TRUE(apply);
    ASSERT_EQ(apply->status, 202);
    ASSERT_TRUE(test::waitUntil([&] { return fileExists(marker); })) << api.log();
    fs::remove(marker);
    ASSERT_TRUE(root_.exists("/var/lib/zyt/update-pending.json"));
    api.stop();
  }

  json::Value history(test::ApiProcess& api) {
    const std::string cookie = signIn(api.port());
    test::HttpClient c("127.0.0.1", api.port());
    json::Value entries;
    (void)test::waitUntil([&] {
      auto h = c.get("/api/system/updates/history", {{"Cookie", cookie}});
      if (h && h->status == 200) entries = test::parseJson(h->body)["entries"];
      return !entries.is_null();
    });
    return entries;
  }

  std::string work;
  std::string marker;
  std::optional<test::ReleaseServer> server;
};

TEST_F(ReleaseRestartTest, TheRestartedServiceConfirmsTheRelease) {
  publish(ZYT_BINARY_DIR "/zyt-api");
  test::ApiProcess api(env_);
  ASSERT_TRUE(api.start()) << api.log();
  installUntilRestart(api);
  EXPECT_EQ(root_.read("/opt/zyt-os/VERSION"), "1.1.0\n");

  // The staged program is the built service itself.
  test::ApiProcess restarted(env_, api.port());
  ASSERT_TRUE(restarted.start()) << restarted.log();
  const json::Value h = history(restarted);
  ASSERT_EQ(h.size(), 1u) << restarted.log();
  EXPECT_EQ(h[0]["outcome"], "success");
  EXPECT_EQ(h[0]["detail"], "upgrade complete");
  EXPECT_FALSE(root_.exists("/var/lib/zyt/update-pending.json"));
}

TEST_F(ReleaseRestartTest, AProgramThatNeverStartsIsRolledBackByTheTimer) {
  const std::string broken = work + "/broken";
  ASSERT_FALSE(sh("printf '#!/bin/sh\\nexit 1\\n' > " + test::shellQuote(broken) +
                  " && chmod 755 " + test::shellQuote(broken))
                   .error);
  publish(broken);
  test::ApiProcess api(env_);
  ASSERT_TRUE(api.start()) << api.log();
  installUntilRestart(api);

  const std::string live = root_.path("/opt/zyt-os/packages/zytd/zyt-api");
  RunOptions o;
  o.argv = {live};
  EXPECT_EQ(runProcess(o).exitCode, 1) << "the staged program exits at once";

  // Nobody confirms: the timer's command runs.
  const auto timers = tools_.calls("systemd-run");
  ASSERT_FALSE(timers.empty());
  const RunResult fired = sh(timers.back().back(), {"PATH=" + env_["PATH"]});
  ASSERT_FALSE(fired.error) << fired.out;
  EXPECT_EQ(root_.read("/opt/zyt-os/packages/zytd/zyt-api"), "old program");
  EXPECT_EQ(root_.read("/opt/zyt-os/VERSION"), "1.0.0\n");
  EXPECT_TRUE(fileExists(marker)) << "the timer restarts the service";

  test::ApiProcess back(env_, api.port());
  ASSERT_TRUE(back.start()) << back.log();
  const json::Value h = history(back);
  ASSERT_EQ(h.size(), 1u) << back.log();
  EXPECT_EQ(h[0]["outcome"], "rolled_back");
  EXPECT_TRUE(h[0]["detail"].get<std::string>().starts_with("smoke: ")) << h[0];
}

}  // namespace
}  // namespace zyt
