// The built zyt-api applying its firewall in a private namespace: a restart
// between apply and confirmation resumes the reachability watch, the timer
// of the systemd stand-ins still fires when nobody confirms, and SIGHUPs that
// arrive during a quiet re-apply cause one more.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "support/program_process.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/wait.h"
#include "service/service_fixture.h"

namespace zyt {
namespace {

using test::run;

using namespace std::chrono_literals;

constexpr const char* kConfig = R"({
  "firewall": {
    "version": 2,
    "rules": [
      {"id": "rule_a", "enabled": true, "position": 1, "action": "block", "quick": true,
       "direction": "in", "ip_version": "ipv4", "protocol": "tcp",
       "source": {"kind": "network", "value": "203.0.113.0/24"}, "destination": {"kind": "any"}}
    ]
  }
})";

bool userTableLoaded() { return !run({"nft", "list", "table", "inet", "zyt_user"}).error; }

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class ApplySystemTest : public test::SystemTest {
 protected:
  ApplySystemTest() : SystemTest(kConfig, "4", "zyt-apply-system") {}

  bool timerArmed() {
    RunOptions o;
    o.argv = {std::string(ZYT_SOURCE_DIR) + "/scripts/standins/systemctl", "show",
              "zyt-fw-rollback.timer", "--property=LoadState", "--value"};
    o.extraEnv = {"ZYT_STANDIN_STATE=" + state_};
    return runProcess(o).out == "loaded\n";
  }

  std::string standinLog() {
    std::string text;
    (void)readFile(state_ + "/calls.log", text);
    return text;
  }
};

TEST_F(ApplySystemTest, ARestartBetweenApplyAndConfirmationResumesTheWatch) {
  for (const bool confirm : {true, false}) {
    SCOPED_TRACE(confirm ? "confirmed after the restart" : "nobody confirms");
    test::ApiProcess api(env_);
    ASSERT_TRUE(api.start()) << api.log();
    const std::string session = signIn(api.port());
    test::HttpClient c("127.0.0.1", api.port());
    c.setReadTimeout(30s);
    auto applied = c.post("/api/firewall/apply", {{"Cookie", session}}, "", "application/json");
    ASSERT_TRUE(applied);
    ASSERT_EQ(applied->status, 200) << applied->body << api.log();
    const auto armedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(userTableLoaded());
    api.stop();

    test::ApiProcess again(env_, api.port());
    ASSERT_TRUE(again.start()) << again.log();
    EXPECT_NE(again.log().find(
                  "firewall: rollback still armed after restart \xe2\x80\x94 resuming reachability "
                  "watch\n"),
              std::string::npos)
        << again.log();
    ASSERT_TRUE(timerArmed());

    if (confirm) {
      test::HttpClient c2("127.0.0.1", again.port());
      ASSERT_TRUE(c2.get("/api/me", {{"X-Real-IP", "192.168.50.10"}}));
      ASSERT_TRUE(test::waitUntil(
          [&] {
            return again.log().find("firewall apply: confirmed \xe2\x80\x94 admin still "
                                    "reachable, rollback cancelled") != std::string::npos;
          }))
          << again.log();
      EXPECT_FALSE(timerArmed());
      EXPECT_FALSE(root_.exists("/var/lib/zyt/firewall-apply.atid"));
      EXPECT_EQ(root_.read("/etc/nftables-zyt-user.conf"),
                run({"nft", "list", "table", "inet", "zyt_user"}).out);
      // The restarted service still knows what was loaded: nothing differs.
      auto diff = c2.get("/api/firewall/diff", {{"Cookie", signIn(again.port())}});
      ASSERT_TRUE(diff);
      EXPECT_NE(diff->body.find("\"changed\":false,"), std::string::npos) << diff->body;
      EXPECT_NE(diff->body.find("\"line_diff\":[],"), std::string::npos) << diff->body;
      // Past the moment the timer would have fired, the rules are still live.
      std::this_thread::sleep_until(armedAt + 5s);
      EXPECT_TRUE(userTableLoaded());
      EXPECT_EQ(occurrences(standinLog(), "AUTO-ROLLBACK"), 1);  // the command text only
    } else {
      // The timer fires by itself, whatever the service does: the table
      // that was there before (none) is back.
      ASSERT_TRUE(test::waitUntil([] { return !userTableLoaded(); }));
      EXPECT_TRUE(test::waitUntil(
          [&] {
            return standinLog().find("logger -t zyt-fw AUTO-ROLLBACK\\ fired\n") !=
                   std::string::npos;
          }));
      EXPECT_TRUE(root_.exists("/var/lib/zyt/firewall-apply.atid"));
      EXPECT_EQ(again.log().find("firewall apply: confirmed"), std::string::npos);
      (void)removeFile(root_.path("/var/lib/zyt/firewall-apply.atid"));
    }
    again.stop();
    run({"nft", "delete", "table", "inet", "zyt_user"}).ignored("the table may not exist yet");
    (void)removeFile(state_ + "/calls.log");
  }
}

TEST_F(ApplySystemTest, SighupsDuringAQuietReapplyCauseOneMore) {
  const std::string realNft = lookPath("nft");
  ASSERT_FALSE(realNft.empty());
  // A slow check and load, so that signals arrive while a re-apply runs;
  // each call it has finished leaves a line in `done`.
  const std::string done = root_.path("/nft-done");
  tools_.addScript("nft", "case $1 in -c | -f) sleep 0.3 ;; esac\n" + test::shellQuote(realNft) +
                              " \"$@\"\nrc=$?\necho >> " + test::shellQuote(done) + "\nexit $rc\n");
  auto finished = [&] {
    std::string text;
    (void)readFile(done, text);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  test::ApiProcess api(env_);
  ASSERT_TRUE(api.start()) << api.log();
  auto calls = [&](size_t args, const char* first) {
    int n = 0;
    for (const auto& call : tools_.calls("nft")) n += call.size() == args && call[0] == first;
    return n;
  };
  auto loads = [&] { return calls(2, "-f"); };
  api.signal(SIGHUP);
  ASSERT_TRUE(test::waitUntil([&] { return !tools_.calls("nft").empty(); })) << api.log();
  for (int i = 0; i < 3; ++i) api.signal(SIGHUP);
  ASSERT_TRUE(test::waitUntil([&] { return loads() == 2; })) << api.log();
  // Once the second load is over, a third run would check its ruleset
  // within moments; nothing outside the process shows its signal loop
  // waiting with no signal left, so a short window stands in for that.
  ASSERT_TRUE(test::waitUntil([&] { return finished() == tools_.calls("nft").size(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls(3, "-c"), 2);
  EXPECT_EQ(loads(), 2);
  EXPECT_EQ(occurrences(api.log(), "SIGHUP received"), 2) << api.log();
  EXPECT_EQ(api.log().find("alias reapply:"), std::string::npos) << api.log();
  EXPECT_TRUE(userTableLoaded());
}

// A stored value of the wrong type must not turn a SIGHUP into an open

// Loads a live user table that a refused load must leave as it is; `before`
// is its listing.
void loadLiveTable(std::string& before) {
  RunOptions o;
  o.argv = {"nft", "-f", "-"};
  o.stdinData =
      "table inet zyt_user {\n chain input {\n  type filter hook input priority 0;\n"
      "  tcp dport 2222 drop comment \"rule_live\"\n }\n}\n";
  ASSERT_FALSE(runProcess(o).error);
  before = run({"nft", "list", "table", "inet", "zyt_user"}).out;
}

// firewall: the live table stays, and the log says why.
TEST_F(ApplySystemTest, ASighupWithAnUnreadableSectionLoadsNothing) {
  std::string before;
  ASSERT_NO_FATAL_FAILURE(loadLiveTable(before));
  root_.write("/etc/zyt/config.json",
              R"({"firewall":{"version":2,"rules":[{"id":"r","position":"x"}]}})");
  test::ApiProcess api(env_);
  ASSERT_TRUE(api.start()) << api.log();
  api.signal(SIGHUP);
  ASSERT_TRUE(test::waitUntil(
      [&] {
        return api.log().find("alias reapply: the stored firewall section could not be read (json: "
                              "cannot unmarshal string") != std::string::npos;
      }))
      << api.log();
  EXPECT_EQ(run({"nft", "list", "table", "inet", "zyt_user"}).out, before);
  run({"nft", "delete", "table", "inet", "zyt_user"}).ignored("the table may not exist yet");
}

// A section the policy or a page is built from, stored but unreadable, is
// never read as its defaults: the preview, the apply, the SIGHUP's quiet
// re-apply and the pages refuse with its reason, and the live table stays.
// (The VPN's defaults would drop its masquerade; the roles' defaults would
// make every interface "unassigned".)
TEST_F(ApplySystemTest, NoRoadReadsADamagedSectionAsEmpty) {
  std::string before;
  ASSERT_NO_FATAL_FAILURE(loadLiveTable(before));
  const std::string firewall = std::string(kConfig).substr(1, std::string(kConfig).rfind('}') - 1);

  const struct {
    const char* name;
    std::string file;
    std::string reason;   // in every refusal
    bool interfacesPage;  // which reads the roles, not the VPN
  } cases[] = {
      {"an undecodable vpn", "{" + firewall + R"(,"vpn":{"wireguard":{"listen_port":"x"}}})", "vpn",
       false},
      {"undecodable interfaces", "{" + firewall + R"(,"interfaces":{"eth0":{"role":7}}})",
       "interfaces", true},
      {"a file that is no JSON", "{" + firewall, "unexpected end of JSON input", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_.write("/etc/zyt/config.json", c.file);
    test::ApiProcess api(env_);
    ASSERT_TRUE(api.start()) << api.log();
    const std::string cookie = signIn(api.port());
    test::HttpClient http("127.0.0.1", api.port());
    auto refused = [&](const std::optional<test::HttpReply>& r, const std::string& what) {
      ASSERT_TRUE(r) << what;
      EXPECT_EQ(r->status, 500) << what << ": " << r->body;
      EXPECT_NE(r->body.find(c.reason), std::string::npos) << what << ": " << r->body;
    };
    refused(http.get("/api/firewall/preview", {{"Cookie", cookie}}), "preview");
    refused(http.post("/api/firewall/apply", {{"Cookie", cookie}}, "", "application/json"), "apply");
    if (c.interfacesPage) {
      refused(http.get("/api/interfaces", {{"Cookie", cookie}}), "interfaces page");
    } else {
      const auto page = http.get("/api/interfaces", {{"Cookie", cookie}});
      ASSERT_TRUE(page);
      EXPECT_EQ(page->status, 200) << "the roles' page reads no VPN: " << page->body;
    }
    refused(http.get("/api/firewall/diff", {{"Cookie", cookie}}), "diff page");
    EXPECT_EQ(run({"nft", "list", "table", "inet", "zyt_user"}).out, before);

    api.signal(SIGHUP);
    EXPECT_TRUE(test::waitUntil([&] {
      const std::string log = api.log();
      const size_t at = log.find("alias reapply: ");
      return at != std::string::npos && log.find(c.reason, at) != std::string::npos;
    })) << api.log();
    EXPECT_EQ(run({"nft", "list", "table", "inet", "zyt_user"}).out, before);
  }
  run({"nft", "delete", "table", "inet", "zyt_user"}).ignored("the table may not exist yet");
}

}  // namespace
}  // namespace zyt
