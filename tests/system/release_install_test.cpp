#include "system/release_install.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "system/system_fixture.h"
#include "support/release_server.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "system/package_lock.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace zyt::system {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

RunResult sh(const std::string& cmd) {
  RunOptions o;
  o.argv = {"/bin/sh", "-c", cmd};
  o.combinedOutput = true;
  return runProcess(o);
}

// A listener for our own /api/me, as the restarted service would answer.
class MeServer {
 public:
  MeServer() {
    server_.Get("/api/me",
                [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
    const int port = server_.bind_to_any_port("127.0.0.1");
    saved_ = test::getEnv("ZYT_API_ADDR");
    test::setEnv("ZYT_API_ADDR", "127.0.0.1:" + std::to_string(port));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    (void)test::waitUntil([&] { return server_.is_running(); });
  }
  ~MeServer() {
    server_.stop();
    thread_.join();
    test::setEnv("ZYT_API_ADDR", saved_);
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::optional<std::string> saved_;
};

class InstallTest : public test::SystemRootTest {
 protected:
  InstallTest() : work(test::makeTempDir("zyt-release")) {
    stands.add("systemctl", "");
    stands.add("systemd-run", "Running timer as unit: zyt-update-rollback.timer\n");
    stands.add("logger", "");
    EXPECT_FALSE(sh("cd " + test::shellQuote(work) +
                    " && minisign -G -W -p good.pub -s good.sec >/dev/null 2>&1"
                    " && minisign -G -W -p other.pub -s other.sec >/dev/null 2>&1")
                     .error);
    root.write("/etc/zyt/release-pubkeys/zyt-release.pub", readWork("good.pub"));
    root.write("/etc/zyt/config.json", "{}");
    root.write("/opt/zyt-os/packages/zytd/zyt-api", "old program", 0755);
    root.write("/opt/zyt-os/ui/dist/index.html", "old ui");
    root.write("/opt/zyt-os/VERSION", "1.0.0\n");
  }
  ~InstallTest() override { fs::remove_all(work); }

  std::string readWork(const std::string& name) {
    std::string s;
    EXPECT_FALSE(readFile(work + "/" + name, s));
    return s;
  }

  // Builds the release tree with `build` (shell code run inside it), packs,
  // signs with `key`, serves it and caches its manifest.
  void publish(const std::string& version, const std::string& build, json::Value migrations = {},
               const std::string& key = "good.sec") {
    const std::string tree = work + "/tree";
    fs::remove_all(tree);
    fs::create_directories(tree);
    const RunResult b =
        sh("cd " + test::shellQuote(tree) + " && " + build + " && tar -czf " +
           test::shellQuote(work + "/r.tgz") + " . && minisign -S -s " +
           test::shellQuote(work + "/" + key) + " -m " + test::shellQuote(work + "/r.tgz") +
           " -x " + test::shellQuote(work + "/r.tgz.minisig") + " >/dev/null");
    ASSERT_FALSE(b.error) << b.out;
    archive = readWork("r.tgz");
    server.serve("/r.tgz", {.body = archive});
    server.serve("/r.tgz.minisig", {.body = readWork("r.tgz.minisig")});
    json::Value m = test::goodManifest(version, server.url(""));
    m["tarball"]["url"] = server.url("/r.tgz");
    m["tarball"]["minisign_sig_url"] = server.url("/r.tgz.minisig");
    m["tarball"]["sha256"] = sha256sum(archive);
    if (!migrations.is_null()) m["schema_migrations"] = migrations;
    manifest = m;
    recache();
  }
  void recache() {
    server.serve("/manifest.json", {.body = manifest.dump()});
    ASSERT_FALSE(pollManifest());
  }
  std::string standardRelease() {
    return "mkdir -p payload/ui-dist m && printf 'new program' > payload/zyt-api && "
           "printf 'new ui' > payload/ui-dist/index.html && "
           "printf 'echo migrated > \"$ZYT_ROOT/etc/zyt/migrated\"\\n' > m/001.sh";
  }
  UpdateHistoryEntry lastEntry() {
    const auto h = readHistory();
    EXPECT_FALSE(h.entries.empty());
    return h.entries.empty() ? UpdateHistoryEntry{} : h.entries.front();
  }
  std::string snapshotOf(const std::string& to) {
    return root.path("/var/lib/zyt/backup/1.0.0-to-" + to);
  }

  std::string work;
  test::ReleaseServer server;
  std::string archive;
  json::Value manifest;
};

TEST_F(InstallTest, InstallSwapsThenTheRestartedServiceConfirms) {
  publish("1.1.0", standardRelease(),
          test::parseJson(R"([{"id":"001","script_path":"m/001.sh"}])"));
  manifest["tarball"]["sha256"] = text::toUpper(sha256sum(archive));
  recache();
  std::string installed;
  const Error err = applyUpdate(installed);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(installed, "1.1.0");
  EXPECT_EQ(root.read("/opt/zyt-os/packages/zytd/zyt-api"), "new program");
  EXPECT_EQ(root.read("/opt/zyt-os/packages/zytd/zyt-api.prev"), "old program");
  EXPECT_EQ(root.read("/opt/zyt-os/ui/dist/index.html"), "new ui");
  EXPECT_EQ(root.read("/opt/zyt-os/ui/dist.prev/index.html"), "old ui");
  EXPECT_EQ(root.read("/opt/zyt-os/VERSION"), "1.1.0\n");
  EXPECT_EQ(root.read("/etc/zyt/migrated"), "migrated\n");
  EXPECT_EQ(root.read(snapshotOf("1.1.0").substr(root.dir().size()) + "/zyt-api"), "old program");
  EXPECT_FALSE(root.exists("/var/lib/zyt/staging/incoming.tar.gz"));
  EXPECT_FALSE(root.exists("/var/lib/zyt/staging/incoming.tar.gz.minisig"));
  EXPECT_TRUE(readHistory().entries.empty()) << "only the restarted service records success";
  const auto timer = stands.calls("systemd-run").at(0);
  EXPECT_EQ(timer.at(0), "--unit=zyt-update-rollback");
  EXPECT_EQ(timer.at(1), "--on-active=180s");
  EXPECT_EQ(timer.back(), updateRollbackCommand());
  EXPECT_TRUE(root.exists("/var/lib/zyt/update-pending.json"));

  // Five snapshots: the confirmed install keeps the three newest.
  for (int i = 0; i < 5; ++i) {
    const std::string d = "/var/lib/zyt/backup/old-" + std::to_string(i);
    root.write(d + "/x", "");
    fs::last_write_time(root.path(d),
                        fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
  }
  MeServer me;
  confirmPendingUpdate();
  const auto e = lastEntry();
  EXPECT_EQ(e.outcome, "success");
  EXPECT_EQ(e.detail, "upgrade complete");
  EXPECT_EQ(e.from_version, "1.0.0");
  EXPECT_EQ(e.to_version, "1.1.0");
  EXPECT_EQ(e.snapshot_path, snapshotOf("1.1.0"));
  EXPECT_FALSE(root.exists("/var/lib/zyt/update-pending.json"));
  std::vector<std::string> left;
  ASSERT_FALSE(readDir(root.path("/var/lib/zyt/backup"), left));
  EXPECT_EQ(left, (std::vector<std::string>{"1.0.0-to-1.1.0", "old-3", "old-4"}));
  const auto stops = stands.calls("systemctl");
  EXPECT_NE(std::find(stops.begin(), stops.end(),
                      std::vector<std::string>{"stop", "zyt-update-rollback.timer"}),
            stops.end());
  EXPECT_FALSE(updateStateCopy().install_in_progress);

  // The manual rollback puts the old files back once.
  EXPECT_EQ(callJSON("POST", "/api/system/updates/rollback", 200)["rolled_back"], true);
  EXPECT_EQ(root.read("/opt/zyt-os/packages/zytd/zyt-api"), "old program");
  EXPECT_EQ(root.read("/opt/zyt-os/ui/dist/index.html"), "old ui");
  EXPECT_EQ(root.read("/opt/zyt-os/VERSION"), "1.0.0\n");
  EXPECT_EQ(lastEntry().to_version, "(rolled back)");
  EXPECT_EQ(lastEntry().from_version, "1.0.0");
  EXPECT_EQ(callJSON("POST", "/api/system/updates/rollback", 409)["error"], "nothing to roll back");
  EXPECT_EQ(readHistory().entries.size(), 2u);
  fs::remove_all(snapshotOf("1.1.0"));
  EXPECT_EQ(callJSON("POST", "/api/system/updates/rollback", 500)["error"],
            "snapshot " + snapshotOf("1.1.0") + " missing");
}

TEST_F(InstallTest, AnUnconfirmedSwapIsMovedBackByTheTimer) {
  publish("1.1.0", standardRelease());
  std::string installed;
  ASSERT_FALSE(applyUpdate(installed));
  // What systemd runs when the window passes without a confirmation.
  const RunResult fired = sh(updateRollbackCommand());
  ASSERT_FALSE(fired.error) << fired.out;
  EXPECT_EQ(root.read("/opt/zyt-os/packages/zytd/zyt-api"), "old program");
  EXPECT_EQ(root.read("/opt/zyt-os/ui/dist/index.html"), "old ui");
  EXPECT_EQ(root.read("/opt/zyt-os/VERSION"), "1.0.0\n");
  EXPECT_EQ(stands.calls("systemctl").back(), (std::vector<std::string>{"restart", "zyt-api"}));
  confirmPendingUpdate();
  const auto e = lastEntry();
  EXPECT_EQ(e.outcome, "rolled_back");
  EXPECT_EQ(e.detail,
            "smoke: smoke test timed out \u2014 zyt-api did not respond on /api/me within 1m30s");
  EXPECT_EQ(e.snapshot_path, snapshotOf("1.1.0"));
  confirmPendingUpdate();
  EXPECT_EQ(readHistory().entries.size(), 1u);

  test::setEnv("ZYT_API_ADDR", "127.0.0.1:1");
  EXPECT_EQ(smokeTest(1s).message(),
            "smoke test timed out \u2014 zyt-api did not respond on /api/me within 1s");
  test::setEnv("ZYT_API_ADDR", std::nullopt);
}

// The timer's rollback is all or none too: with the interface's directory
// read-only, the program already moved back goes live again, and the next
// start records a failed rollback instead of a rolled-back release.
TEST_F(InstallTest, TheTimersRollbackIsAllOrNone) {
  publish("1.1.0", standardRelease());
  std::string installed;
  ASSERT_FALSE(applyUpdate(installed));
  const std::string ui = root.path("/opt/zyt-os/ui");
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace";
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount(ui.c_str(), ui.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, ui.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  const RunResult fired = sh(updateRollbackCommand());
  ::umount2(ui.c_str(), MNT_DETACH);
  ASSERT_FALSE(fired.error) << fired.out;
  EXPECT_EQ(root.read("/opt/zyt-os/packages/zytd/zyt-api"), "new program");
  EXPECT_EQ(root.read("/opt/zyt-os/ui/dist/index.html"), "new ui");
  EXPECT_EQ(root.read("/opt/zyt-os/VERSION"), "1.1.0\n");
  EXPECT_EQ(root.read("/opt/zyt-os/packages/zytd/zyt-api.prev"), "old program");
  EXPECT_EQ(root.read("/opt/zyt-os/ui/dist.prev/index.html"), "old ui");
  EXPECT_FALSE(root.exists("/opt/zyt-os/packages/zytd/zyt-api.zyt-old"));
  EXPECT_EQ(stands.calls("logger").back().back(), "update not confirmed: the rollback failed");
  confirmPendingUpdate();
  const auto e = lastEntry();
  EXPECT_EQ(e.outcome, "failed");
  EXPECT_EQ(e.detail, "smoke: smoke test timed out \u2014 zyt-api did not respond on /api/me within 1m30s; "
                      "rollback: an item could not be moved back");
  EXPECT_EQ(readHistory().entries.size(), 1u);
}

TEST_F(InstallTest, FailuresRecordTheirStep) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // prefix of the install error
    std::string outcome;
    std::string detail;  // prefix
    bool snapshot;
  };
  const std::string pub = root.path("/etc/zyt/release-pubkeys/zyt-release.pub");
  const std::vector<Case> cases = {
      {"no key",
       [&] {
         publish("1.1.0", standardRelease());
         fs::remove(pub);
       },
       "signature invalid: ZYT release public key missing at " + pub, "failed",
       "minisign: ZYT release public key missing at " + pub, false},
      {"wrong key",
       [&] {
         root.write("/etc/zyt/release-pubkeys/zyt-release.pub", readWork("good.pub"));
         publish("1.1.0", standardRelease(), {}, "other.sec");
       },
       "signature invalid: minisign verify failed: ", "failed",
       "minisign: minisign verify failed: ", false},
      {"tampered",
       [&] {
         publish("1.1.0", standardRelease());
         server.serve("/r.tgz", {.body = archive + "x"});
       },
       "signature invalid: minisign verify failed: ", "failed", "minisign: ", false},
      {"checksum",
       [&] {
         publish("1.1.0", standardRelease());
         manifest["tarball"]["sha256"] = std::string(64, 'a');
         recache();
       },
       "sha mismatch want=" + std::string(64, 'a') + " got=", "failed",
       "sha mismatch want=", false},
      {"download 404",
       [&] {
         publish("1.1.0", standardRelease());
         server.remove("/r.tgz.minisig");
       },
       "download " + server.url("/r.tgz.minisig") + " http 404", "failed",
       "download: download " + server.url("/r.tgz.minisig") + " http 404", false},
      {"preflight",
       [&] {
         publish("1.1.0", standardRelease());
         manifest["preflight"]["min_kernel"] = "999.0";
         recache();
       },
       "preflight failed: kernel ", "failed", "preflight: kernel ", false},
      {"missing migration",
       [&] {
         publish("1.1.0", standardRelease(),
                 test::parseJson(R"([{"id":"002","script_path":"m/none.sh"}])"));
       },
       "migration script missing: ", "failed", "missing migration 002", true},
      {"failing migration",
       [&] {
         publish("1.1.0", "mkdir m && printf 'echo boom; exit 3\\n' > m/x.sh",
                 test::parseJson(R"([{"id":"003","script_path":"m/x.sh"}])"));
       },
       "migration failed: exit status 3", "failed", "migration 003: exit status 3 boom\n", true},
      // A hung migration holds the package lock no longer than a package run.
      {"hung migration",
       [&] {
         packageToolDeadline = 300ms;
         publish("1.1.0", "mkdir m && printf 'echo started; exec sleep 30\\n' > m/x.sh",
                 test::parseJson(R"([{"id":"005","script_path":"m/x.sh"}])"));
       },
       "migration failed: timed out after 300ms", "failed",
       "migration 005: timed out after 300ms started\n", true},
      {"migration outside the release",
       [&] {
         publish("1.1.0", "mkdir m && ln -s /bin/true m/x.sh",
                 test::parseJson(R"([{"id":"004","script_path":"m/x.sh"}])"));
       },
       "migration script outside the release: ", "failed", "migration 004: script outside", true},
      // Installed members are regular files of the release, whatever they point at.
      {"program linked out of the release",
       [&] { publish("1.1.0", "mkdir payload && ln -s /bin/true payload/zyt-api"); },
       "release member payload/zyt-api is not a regular file", "failed",
       "payload: release member payload/zyt-api is not a regular file", true},
      {"link inside the web interface",
       [&] {
         publish("1.1.0", "mkdir -p payload/ui-dist/js && printf x > payload/ui-dist/index.html && "
                          "ln -s /etc/passwd payload/ui-dist/js/app.js");
       },
       "release member payload/ui-dist/js/app.js is not a regular file or directory", "failed",
       "payload: release member payload/ui-dist/js/app.js", true},
      {"web interface linked out",
       [&] { publish("1.1.0", "mkdir payload && ln -s /opt payload/ui-dist"); },
       "release member payload/ui-dist is not a directory", "failed",
       "payload: release member payload/ui-dist is not a directory", true},
      {"payload linked out",
       [&] { publish("1.1.0", "ln -s /opt/zyt-os/packages/zytd payload"); },
       "release member payload is not a directory", "failed",
       "payload: release member payload is not a directory", true},
      {"program without payload directory, a pipe",
       [&] { publish("1.1.0", "mkfifo zyt-api"); },
       "release member zyt-api is not a regular file", "failed",
       "payload: release member zyt-api is not a regular file", true},
  };
  for (const auto& c : cases) {
    c.arrange();
    std::string installed;
    const Error err = applyUpdate(installed);
    packageToolDeadline = std::chrono::minutes(20);
    EXPECT_TRUE(err.message().starts_with(c.error)) << c.name << ": " << err.message();
    const auto e = lastEntry();
    EXPECT_EQ(e.outcome, c.outcome) << c.name;
    EXPECT_TRUE(e.detail.starts_with(c.detail)) << c.name << ": " << e.detail;
    EXPECT_EQ(e.snapshot_path.empty(), !c.snapshot) << c.name;
    EXPECT_EQ(root.read("/opt/zyt-os/packages/zytd/zyt-api"), "old program") << c.name;
    EXPECT_EQ(root.read("/opt/zyt-os/ui/dist/index.html"), "old ui") << c.name;
    EXPECT_EQ(root.read("/opt/zyt-os/VERSION"), "1.0.0\n") << c.name;
    EXPECT_FALSE(root.exists("/opt/zyt-os/packages/zytd/zyt-api.new")) << c.name;
    EXPECT_FALSE(root.exists("/var/lib/zyt/staging/incoming.tar.gz")) << c.name;
    EXPECT_FALSE(updateStateCopy().install_in_progress) << c.name;
  }
  EXPECT_TRUE(stands.calls("systemd-run").empty());
}

TEST_F(InstallTest, EarlyRefusalsAndStaleStagedItems) {
  EXPECT_EQ(callJSON("POST", "/api/system/updates/apply", 202)["started"], true);
  ASSERT_TRUE(test::waitUntil([] { return !updateStateCopy().install_status.empty(); }));
  EXPECT_EQ(updateStateCopy().install_status, "FAILED: no manifest cached; check first");
  EXPECT_EQ(callJSON("GET", "/api/system/updates/history", 200)["entries"], nullptr);
  EXPECT_EQ(callJSON("POST", "/api/system/updates/rollback", 404)["error"],
            "no rollback snapshot available");

  publish("1.0.0", standardRelease());
  std::string installed;
  EXPECT_EQ(applyUpdate(installed).message(), "already at version 1.0.0");
  EXPECT_TRUE(readHistory().entries.empty());

  // A release without program or interface leaves both alone, even with a
  // program staged by an earlier failure lying beside the live one.
  root.write("/opt/zyt-os/packages/zytd/zyt-api.new", "stale program");
  root.write("/opt/zyt-os/ui/dist.prev/index.html", "older ui");
  publish("1.2.0", "mkdir payload && touch payload/README");
  ASSERT_FALSE(applyUpdate(installed));
  EXPECT_EQ(root.read("/opt/zyt-os/packages/zytd/zyt-api"), "old program");
  EXPECT_EQ(root.read("/opt/zyt-os/ui/dist/index.html"), "old ui");
  EXPECT_EQ(root.read("/opt/zyt-os/VERSION"), "1.2.0\n");
  EXPECT_FALSE(root.exists("/opt/zyt-os/packages/zytd/zyt-api.prev"));
  EXPECT_FALSE(root.exists("/opt/zyt-os/ui/dist.prev")) << "a rollback would put it live";
  EXPECT_EQ(root.read("/opt/zyt-os/VERSION.prev"), "1.0.0\n");
}

// The three items go live together or not at all: a version file that
// cannot take its place puts the program and interface already swapped back.
TEST(ReleaseSwap, AFailedItemPutsTheSwappedOnesBack) {
  test::TempRoot root;
  root.write("/opt/zyt-os/packages/zytd/zyt-api", "old program", 0755);
  root.write("/opt/zyt-os/packages/zytd/zyt-api.new", "new program", 0755);
  root.write("/opt/zyt-os/ui/dist/index.html", "old ui");
  root.write("/opt/zyt-os/ui/dist.new/index.html", "new ui");
  root.write("/opt/zyt-os/VERSION", "1.0.0\n");
  // A directory cannot be renamed over the live file.
  root.write("/opt/zyt-os/VERSION.new/x", "");
  ASSERT_FALSE(mkdirAll(root.path("/var/lib/zyt"), 0755));
  const Error err = swapStaged();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("swap version: rename ")) << err.message();
  EXPECT_EQ(root.read("/opt/zyt-os/packages/zytd/zyt-api"), "old program");
  EXPECT_EQ(root.read("/opt/zyt-os/ui/dist/index.html"), "old ui");
  EXPECT_EQ(root.read("/opt/zyt-os/VERSION"), "1.0.0\n");
  EXPECT_FALSE(anyPrevItems()) << "a rollback would put them live";
  EXPECT_FALSE(root.exists("/var/lib/zyt/release-swap.journal"));
}

// The rollback moves every ".prev" item back as one set: with each item's
// move failing in turn, every item stays all new, the ".prev" items stay for
// the next try, and the error names the item.
TEST(ReleaseRollback, AFailedItemLeavesEveryItemAsItWas) {
  test::TempRoot root;
  const std::string bin = "/opt/zyt-os/packages/zytd/zyt-api";
  const std::string ui = "/opt/zyt-os/ui/dist";
  const std::string version = "/opt/zyt-os/VERSION";
  const std::string snapshot = root.path("/var/lib/zyt/backup/1.0.0-to-1.1.0");
  const auto arrange = [&] {
    fs::remove_all(root.path("/opt"));
    root.write(bin, "new program", 0755);
    root.write(bin + ".prev", "old program", 0755);
    root.write(ui + "/index.html", "new ui");
    root.write(ui + "/new.js", "");
    root.write(ui + ".prev/index.html", "old ui");
    root.write(version, "1.1.0\n");
    root.write(version + ".prev", "1.0.0\n");
    root.write("/var/lib/zyt/backup/1.0.0-to-1.1.0/zyt-api", "old program");
  };
  const auto leftovers = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root.path("/opt"))) {
      if (isScratchSibling(e.path().filename().string())) out.push_back(e.path().string());
    }
    if (root.exists("/var/lib/zyt/release-swap.journal")) out.push_back("journal");
    return out;
  };
  for (const auto& [name, live] : {std::pair{"binary", bin}, {"ui", ui}, {"version", version}}) {
    SCOPED_TRACE(name);
    arrange();
    const std::string target = root.path(live);
    FileSetSeams seams;
    // Only the move into place: the put-back may rename over the target too.
    seams.rename = [&](const std::string& from, const std::string& to) {
      if (to == target && from.ends_with(kNewSuffix)) return EROFS;
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    const Error err = rollbackFromSnapshot(snapshot, seams);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("rollback " + std::string(name) + ": rename ")) << err.message();
    EXPECT_EQ(root.read(bin), "new program");
    EXPECT_EQ(root.read(ui + "/index.html"), "new ui");
    EXPECT_TRUE(root.exists(ui + "/new.js"));
    EXPECT_EQ(root.read(version), "1.1.0\n");
    EXPECT_EQ(root.read(bin + ".prev"), "old program");
    EXPECT_EQ(root.read(ui + ".prev/index.html"), "old ui");
    EXPECT_EQ(root.read(version + ".prev"), "1.0.0\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  arrange();
  ASSERT_FALSE(rollbackFromSnapshot(snapshot));
  EXPECT_EQ(root.read(bin), "old program");
  EXPECT_EQ(root.read(ui + "/index.html"), "old ui");
  EXPECT_FALSE(root.exists(ui + "/new.js"));
  EXPECT_EQ(root.read(version), "1.0.0\n");
  EXPECT_FALSE(anyPrevItems());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A manual rollback that cannot move an item answers 500 naming it, changes
// no live file, and the history says it failed.
TEST_F(InstallTest, AFailedManualRollbackIsA500AndRecorded) {
  const std::string snapshot = snapshotOf("1.1.0");
  root.write(snapshot.substr(root.dir().size()) + "/zyt-api", "old program");
  recordHistory("1.0.0", "1.1.0", "success", "upgrade complete", snapshot);
  root.write("/opt/zyt-os/packages/zytd/zyt-api.prev", "older program", 0755);
  // A directory cannot take the live version file's place.
  root.write("/opt/zyt-os/VERSION.prev/x", "");
  const json::Value reply = callJSON("POST", "/api/system/updates/rollback", 500);
  EXPECT_TRUE(reply.value("error", "").starts_with("rollback version: rename ")) << reply.dump();
  EXPECT_EQ(root.read("/opt/zyt-os/packages/zytd/zyt-api"), "old program");
  EXPECT_EQ(root.read("/opt/zyt-os/VERSION"), "1.0.0\n");
  EXPECT_TRUE(root.exists("/opt/zyt-os/packages/zytd/zyt-api.prev"));
  const auto e = lastEntry();
  EXPECT_EQ(e.outcome, "failed");
  EXPECT_EQ(e.to_version, "(rolled back)");
  EXPECT_EQ(e.detail, "manual rollback: " + reply.value("error", ""));
  EXPECT_EQ(e.snapshot_path, snapshot);
  EXPECT_FALSE(updateStateCopy().install_in_progress);
}

}  // namespace
}  // namespace zyt::system
