#pragma once
// The built zyt-api run for real in a private namespace: an admin signed in
// with "correct horse", the systemd stand-ins on PATH with a state directory
// of their own, and their rollback timer stopped afterwards.
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "appliance/backup.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::test {

inline RunResult run(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  o.timeout = std::chrono::seconds(30);
  return runProcess(o);
}

inline std::string adminFile(const std::string& password) {
  RunOptions o;
  o.argv = {"openssl", "passwd", "-6", "-salt", "Zq8bL2xw", "-stdin"};
  o.stdinData = password;
  const RunResult r = runProcess(o);
  const std::string hash = r.out.substr(0, r.out.find('\n'));
  return R"({"username":"admin","password_hash":")" + hash + R"(","role":"superadmin"})";
}

// Every file under the backed-up paths but the notice: its mode and content.
inline std::map<std::string, std::string> backedUpFiles(const TempRoot& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  const auto add = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const std::string rel = fs::relative(p, root.dir()).string();
    if (rel == appliance::kBackupNoticePath) return;
    std::string data;
    EXPECT_FALSE(readFile(p.string(), data)) << rel;
    out[rel] = fmt::format("{:o} ", st.st_mode & 07777) + data;
  };
  for (std::string_view rel : appliance::systemBackupPaths) {
    const fs::path p = fs::path(root.dir()) / rel;
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(p)) add(e.path());
    } else {
      add(p);
    }
  }
  return out;
}

class SystemTest : public ::testing::Test {
 protected:
  // `config` is config.json; `rollbackSeconds` how long an unconfirmed apply stands.
  SystemTest(std::string config, std::string rollbackSeconds, std::string stateName)
      : config_(std::move(config)),
        rollbackSeconds_(std::move(rollbackSeconds)),
        stateName_(std::move(stateName)) {}

  void SetUp() override {
    std::string why;
    if (!enterPrivateNetns(&why)) GTEST_SKIP() << why;
    netns_ = true;
    root_.write("/etc/zyt/admin.json", adminFile("correct horse"), 0600);
    root_.write("/etc/zyt/config.json", config_);
    ASSERT_FALSE(mkdirAll(root_.path("/var/lib/zyt"), 0755));
    ASSERT_FALSE(mkdirAll(root_.path("/tmp"), 01777));
    tools_.add("unbound-control", "");
    tools_.add("unbound-checkconf", "");
    state_ = makeTempDir(stateName_);
    env_ = {
        {"PATH", tools_.dir() + ":" + std::string(ZYT_SOURCE_DIR) + "/scripts/standins:" +
                     getEnv("PATH").value_or("/usr/sbin:/usr/bin:/sbin:/bin")},
        {"ZYT_STANDIN_STATE", state_},
        {"ZYT_STANDIN_LOG", state_ + "/calls.log"},
        {"ZYT_TEST_ROLLBACK_SECONDS", rollbackSeconds_},
        {"ZYT_TEST_CONFIRM_WATCH_MS", "20000"},
        {"ZYT_TEST_HEALTH_DELAY_MS", "20"},
        {"ZYT_TEST_CONFIRM_POLL_MS", "50"},
    };
  }

  void TearDown() override {
    if (!netns_) return;
    // A timer still armed belongs to this test's state directory only.
    RunOptions o;
    o.argv = {std::string(ZYT_SOURCE_DIR) + "/scripts/standins/systemctl", "stop",
              "zyt-fw-rollback.timer"};
    o.extraEnv = {"ZYT_STANDIN_STATE=" + state_};
    runProcess(o).ignored("a stopped stand-in timer may have fired already");
    std::error_code ec;
    std::filesystem::remove_all(state_, ec);
  }

  // The session cookie for a Cookie header, or "" after a failure.
  std::string signIn(int port) {
    test::HttpClient c("127.0.0.1", port);
    auto r = c.post("/api/login", R"({"username":"admin","password":"correct horse"})",
                    "application/json");
    if (!r || r->status != 200) {
      ADD_FAILURE() << "sign-in failed";
      return "";
    }
    const std::string cookie = r->header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  bool netns_ = false;
  TempRoot root_;
  StandIns tools_;
  std::string state_;
  std::map<std::string, std::string> env_;

 private:
  std::string config_;
  std::string rollbackSeconds_;
  std::string stateName_;
};

}  // namespace zyt::test
