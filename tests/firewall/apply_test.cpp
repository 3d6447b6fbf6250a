// The confirmed apply on the real road: rendered rules checked and loaded by
// the real nft in a private namespace, the service's own health check over
// loopback, the rollback timer of the systemd stand-ins, and confirmation by
// a request that the reverse proxy marks with "X-Real-IP".
#include "firewall/api/apply_api.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/http_server.h"
#include "core/login.h"
#include "core/middleware.h"
#include "core/reply.h"
#include "core/router.h"
#include "core/sessions.h"
#include "firewall/compiler/render_report.h"
#include "firewall/confirmation_watch.h"
#include "model/applied_policy.h"
#include "diagnostics/firewall_stats.h"
#include "diagnostics/kernel_stats.h"
#include "diagnostics/live_diff.h"
#include "model/config_store.h"
#include "firewall/quiet_reapply.h"
#include "firewall/rollback_unit.h"
#include "firewall/route_appliers.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/tools.h"
#include "support/program_process.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/traffic.h"
#include "support/wait.h"

namespace zyt::firewall {
namespace {

using namespace std::chrono_literals;

// What a rollback file starts with: it replaces both tables in one batch.
constexpr const char* kOneBatch =
    "add table inet zyt_user\ndelete table inet zyt_user\nadd table inet zyt_nat\n"
    "delete table inet zyt_nat\n";

// A firewall section whose rules block TCP 2222 from the alias "blocked";
// "off" rules are stored disabled (they count, but render nothing).
std::string configText(const std::vector<std::string>& ruleIds,
                       const std::vector<std::string>& offIds = {}) {
  json::Value rules = json::Value::array();
  int pos = 0;
  auto add = [&](const std::string& id, bool enabled) {
    rules.push_back({{"id", id},
                     {"enabled", enabled},
                     {"position", ++pos},
                     {"action", "block"},
                     {"quick", true},
                     {"direction", "in"},
                     {"ip_version", "ipv4"},
                     {"protocol", "tcp"},
                     {"source", {{"kind", "alias"}, {"name", "blocked"}}},
                     {"destination", {{"kind", "any"}}},
                     {"destination_port", {{"kind", "single"}, {"port", 2222}}}});
  };
  for (const auto& id : ruleIds) add(id, true);
  for (const auto& id : offIds) add(id, false);
  json::Value doc = {
      {"firewall",
       {{"version", 2},
        {"rules", rules},
        {"aliases",
         {{{"id", "a1"},
           {"name", "blocked"},
           {"type", "network"},
           {"entries", {"10.0.0.0/8"}}}}}}}};
  return doc.dump(2);
}

// The same with a port forward: TCP 8000 arriving on `iface` goes to
// `server`:8080.
std::string withPortForward(const std::string& text, const std::string& iface,
                            const std::string& server) {
  json::Value doc = test::parseJson(text);
  doc["firewall"]["nat"] = {{{"id", "nat_fwd"},
                             {"enabled", true},
                             {"position", 1},
                             {"kind", "dnat"},
                             {"interface", iface},
                             {"protocol", "tcp"},
                             {"source", {{"kind", "any"}}},
                             {"destination", {{"kind", "any"}}},
                             {"dest_port", "8000"},
                             {"translated_address", server},
                             {"translated_port", "8080"}}};
  return doc.dump(2);
}


// Another program's NAT table (flag owner): nobody else may delete it, so a
// batch that replaces it fails. It lives as long as this object.
class OwnedNatTable {
 public:
  OwnedNatTable() : owner_(::popen("nft -i >/dev/null 2>&1", "w")) {
    if (!owner_) return;
    std::fputs("add table inet zyt_nat { flags owner; }\n", owner_);
    std::fflush(owner_);
    (void)test::waitUntil([] { return !tools::run("nft", {"list", "table", "inet", "zyt_nat"}).error; });
  }
  ~OwnedNatTable() {
    if (owner_) ::pclose(owner_);
  }
  OwnedNatTable(const OwnedNatTable&) = delete;
  OwnedNatTable& operator=(const OwnedNatTable&) = delete;
  bool held() const { return owner_ && !tools::run("nft", {"list", "table", "inet", "zyt_nat"}).error; }

 private:
  FILE* owner_;
};

// Rule comments of a live table with their counts; nullopt when it is absent.
std::optional<std::map<std::string, int>> ruleComments(const std::string& table) {
  const RunResult r = tools::run("nft", {"-j", "list", "table", "inet", table});
  if (r.error) return std::nullopt;
  json::Value doc;
  if (Error e = json::parseWhole(r.out, doc)) {
    ADD_FAILURE() << e.message();
    return std::nullopt;
  }
  std::map<std::string, int> out;
  for (const auto& item : doc["nftables"]) {
    if (item.contains("rule") && item["rule"].contains("comment")) {
      ++out[item["rule"]["comment"].get<std::string>()];
    }
  }
  return out;
}

int count(const std::optional<std::map<std::string, int>>& comments, const std::string& c) {
  if (!comments) return 0;
  const auto it = comments->find(c);
  return it == comments->end() ? 0 : it->second;
}

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name), old_(test::getEnv(name)) {}
  ~EnvGuard() { test::setEnv(name_, old_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Reply {
  int status = 0;
  std::string body;
};

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    netns_ = true;
    root_.write("/etc/zyt/config.json", configText({"rule_a"}));
    ASSERT_FALSE(mkdirAll(root_.path("/var/lib/zyt"), 0755));
    ASSERT_FALSE(mkdirAll(root_.path("/tmp"), 01777));
    // What the image holds beside the policy: the shaper and the resolver's
    // include directory, so that the apply's side steps succeed.
    root_.write("/opt/zyt-os/scripts/zyt-shaper-apply.sh", "#!/bin/sh\nexit 0\n", 0755);
    ASSERT_FALSE(mkdirAll(root_.path("/etc/unbound"), 0755));

    state_ = test::makeTempDir("zyt-apply-state");
    test::setEnv("ZYT_STANDIN_STATE", state_);
    test::setEnv("ZYT_STANDIN_LOG", state_ + "/calls.log");
    test::setEnv("PATH", std::string(ZYT_SOURCE_DIR) + "/scripts/standins:" +
                             test::getEnv("PATH").value_or("/usr/sbin:/usr/bin:/sbin:/bin"));
    // The resolver's tools talk to no daemon here.
    tools_.add("unbound-control", "");
    tools_.add("unbound-checkconf", "");
    tools_.prependToPath();

    setLogSink([this](std::string_view line) {
      std::lock_guard lk(logMu_);
      log_.emplace_back(line);
    });
    setApplyTimingsForTest({2, 1000ms, 20ms, 20ms});

    const std::string any(core::kAnyMethod);
    router_.add({any, "/api/me",
                 [this](const api::Request& req) -> api::Result {
                   if (meStatus_ != 0) return api::Failure{meStatus_, "down"};
                   const auto token = req.cookie(core::kSessionCookie);
                   if (!token || !req.sessions().find(*token)) {
                     return api::Failure{401, "not authenticated"};
                   }
                   return api::Reply::json(200, json::Value::object());
                 },
                 core::Access::Public});
    router_.add({"POST", "/api/firewall/apply",
                 [this](const api::Request& req) { return firewallApplyRoute(routes_)(req); }});
    router_.add({"POST", "/api/firewall/confirm", handleFirewallConfirm});
    router_.add({any, "/api/firewall/pending", handleFirewallPending});
    server_ = std::make_unique<core::HttpServer>(
        core::withLog([this](const httplib::Request& req, httplib::Response& res) {
          router_.serve(req, res);
        }));
    port_ = test::freeLoopbackPort();
    test::setEnv("ZYT_API_ADDR", "127.0.0.1:" + std::to_string(port_));
    ASSERT_FALSE(server_->bind("127.0.0.1:" + std::to_string(port_)));
    serving_ = std::thread([this] { (void)server_->serve(); });
    cookie_ = std::string(core::kSessionCookie) + "=" + sessions_.create("admin", "superadmin");
  }

  void TearDown() override {
    if (!netns_) return;
    // Every watch started ends with one of its two lines; none may outlive
    // the test root.
    EXPECT_TRUE(test::waitUntil([&] { return watchEnds() >= watches_; })) << logText();
    EXPECT_FALSE(cancelRollback());
    if (server_) server_->stop();
    if (serving_.joinable()) serving_.join();
    setLogSink(nullptr);
    setApplyTimingsForTest({});
    std::error_code ec;
    std::filesystem::remove_all(state_, ec);
  }

  int logCount(std::string_view text) {
    std::lock_guard lk(logMu_);
    int n = 0;
    for (const auto& l : log_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string logText() {
    std::lock_guard lk(logMu_);
    std::string all;
    for (const auto& l : log_) all += l;
    return all;
  }
  int watchEnds() {
    return logCount("firewall apply: confirmed") + logCount("firewall apply: NO admin request") +
           logCount("firewall apply: the rollback had already fired") +
           logCount("firewall apply: superseded by a newer apply");
  }

  Reply call(const std::string& method, const std::string& path, bool session = true) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30s);
    httplib::Headers h;
    if (session) h.emplace("Cookie", cookie_);
    httplib::Result r = method == "POST" ? c.Post(path.c_str(), h, "", "application/json")
                                         : c.Get(path.c_str(), h);
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(r.error());
      return {};
    }
    return {r->status, r->body};
  }

  Reply apply() {
    Reply r = call("POST", "/api/firewall/apply");
    if (r.status == 200) ++watches_;
    return r;
  }

  // What a browser behind the reverse proxy looks like to the service.
  void externalRequest() {
    httplib::Client c("127.0.0.1", port_);
    ASSERT_TRUE(c.Get("/api/me", {{"X-Real-IP", "192.168.50.10"}}));
  }

  // Applies and confirms `rules` as the live policy to start from.
  void applyConfirmed(const std::vector<std::string>& rules) {
    root_.write("/etc/zyt/config.json", configText(rules));
    const int confirmedBefore = logCount("firewall apply: confirmed");
    ASSERT_EQ(apply().status, 200);
    externalRequest();
    ASSERT_TRUE(test::waitUntil([&] { return logCount("firewall apply: confirmed") > confirmedBefore; }))
        << logText();
  }

  std::vector<std::string> standinCalls(std::string_view prog) {
    std::string text;
    (void)readFile(state_ + "/calls.log", text);
    std::vector<std::string> out;
    for (const auto& l : text::split(text, "\n")) {
      if (l.starts_with(std::string(prog) + " ")) out.push_back(l);
    }
    return out;
  }

  bool netns_ = false;
  EnvGuard pathGuard_{"PATH"};
  EnvGuard stateGuard_{"ZYT_STANDIN_STATE"};
  EnvGuard logGuard_{"ZYT_STANDIN_LOG"};
  EnvGuard addrGuard_{"ZYT_API_ADDR"};
  test::TempRoot root_;
  test::StandIns tools_;
  std::string state_;
  std::mutex logMu_;
  std::vector<std::string> log_;
  core::SessionStore sessions_;
  // The apply of these tests moves no route unless a test gives it its own.
  RouteAppliers routes_{nullptr, nullptr, nullptr};
  core::Router router_{sessions_};
  std::unique_ptr<core::HttpServer> server_;
  std::thread serving_;
  int port_ = 0;
  int meStatus_ = 0;  // 0: the real /api/me (401 without a session)
  std::string cookie_;
  int watches_ = 0;
};

TEST_F(ApplyTest, FirstApplyFromNoTableThenAConfirmedReplacement) {
  root_.write("/etc/zyt/config.json", configText({"rule_a"}, {"rule_off"}));
  // A NAT table left from before is replaced whole, here by none.
  ASSERT_FALSE(tools::run("nft", {"add", "table", "inet", "zyt_nat"}).error);

  const Reply first = apply();
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body,
            "{\"applied\":true,\"confirmed\":false,\"note\":\"Rules are live. Keep this page open "
            "\xe2\x80\x94 they are kept permanently as soon as the firewall sees you reach it "
            "again. If you lose access, the firewall reverts automatically within 2 "
            "seconds.\",\"rollback_in_seconds\":2,\"rule_count\":2}\n");
  EXPECT_EQ(root_.read("/var/lib/zyt/firewall-rollback.nft"),
            "# Rollback file generated by zyt-api\n" + std::string(kOneBatch) +
            "# No previous zyt_user table; rollback will just delete the new one.\n"
            "table inet zyt_nat {\n}\n"
            "\n# Always-applied: delete the failed new table\n");
  EXPECT_EQ(root_.read("/var/lib/zyt/firewall-apply.atid"), "zyt-fw-rollback");
  EXPECT_FALSE(root_.exists("/var/lib/zyt/firewall-apply.lock"));
  EXPECT_TRUE(rollbackArmed());
  const auto live = ruleComments("zyt_user");
  ASSERT_TRUE(live);
  const int perTable = count(live, "rule_a");
  EXPECT_GT(perTable, 0);
  EXPECT_EQ(count(live, "rule_off"), 0);
  EXPECT_FALSE(ruleComments("zyt_nat"));
  // The loopback health check answered 401 and moved nothing.
  EXPECT_EQ(logCount("GET /api/me"), 1);
  EXPECT_EQ(logCount("firewall apply: confirmed"), 0);

  externalRequest();
  ASSERT_TRUE(test::waitUntil([&] { return logCount("firewall apply: confirmed") == 1; }))
      << logText();
  EXPECT_FALSE(rollbackArmed());
  EXPECT_FALSE(root_.exists("/var/lib/zyt/firewall-apply.atid"));
  EXPECT_EQ(root_.read("/etc/nftables-zyt-user.conf"),
            tools::run("nft", {"list", "table", "inet", "zyt_user"}).out);

  // The second apply saves the first table for rollback and replaces it in
  // one batch: no rule of the first is left, none is doubled.
  root_.write("/etc/zyt/config.json", configText({"rule_b"}));
  ASSERT_EQ(apply().status, 200);
  const std::string rollback = root_.read("/var/lib/zyt/firewall-rollback.nft");
  EXPECT_TRUE(rollback.starts_with("# Rollback file generated by zyt-api\n" +
                                   std::string(kOneBatch) + "table inet zyt_user {"))
      << rollback;
  EXPECT_TRUE(rollback.ends_with(
      "}\n# No previous zyt_nat table; rollback will just delete the new one.\n"
      "\n# Always-applied: delete the failed new table\n"))
      << rollback;
  EXPECT_NE(rollback.find("\"rule_a\""), std::string::npos);
  const auto second = ruleComments("zyt_user");
  EXPECT_EQ(count(second, "rule_a"), 0);
  EXPECT_EQ(count(second, "rule_b"), perTable);
  EXPECT_EQ(count(second, "zyt-critical-icmpv6"), count(live, "zyt-critical-icmpv6"));
  externalRequest();
}

TEST_F(ApplyTest, WithoutANewerExternalRequestTheTimerRestoresThePreviousTable) {
  applyConfirmed({"rule_a"});
  // A request before the apply was found healthy is no confirmation.
  externalRequest();
  root_.write("/etc/zyt/config.json", configText({"rule_b"}));
  ASSERT_EQ(apply().status, 200);
  EXPECT_GT(count(ruleComments("zyt_user"), "rule_b"), 0);
  root_.write("/var/lib/zyt/firewall-pending.json",
              R"({"applied_at":1,"expires_at":2,"at_job_id":"zyt-fw-rollback","rule_count":1})");

  ASSERT_TRUE(test::waitUntil([&] { return logCount("NO admin request seen since apply") == 1; }));
  ASSERT_TRUE(test::waitUntil([&] { return !rollbackArmed() && count(ruleComments("zyt_user"),
                                                             "rule_a") > 0; }));
  EXPECT_EQ(count(ruleComments("zyt_user"), "rule_b"), 0);
  ASSERT_TRUE(test::waitUntil([&] { return !standinCalls("logger").empty(); }));
  EXPECT_EQ(standinCalls("logger"),
            std::vector<std::string>{"logger -t zyt-fw AUTO-ROLLBACK\\ fired"});
  EXPECT_FALSE(root_.exists("/var/lib/zyt/firewall-pending.json"));
  // The apply-id file stays: a restart would watch again.
  EXPECT_TRUE(root_.exists("/var/lib/zyt/firewall-apply.atid"));
}

// The timer puts back every table the apply replaced: a port forward that
// an unconfirmed apply removed works again, and the quiet re-apply of an
// object edit afterwards does not take it away again.
// Two applies from a browser, the second right after the first answered,
// then no request: the second's own request confirms nothing, and the
// first's watch, when it sees that request only after the second armed,
// ends instead of cancelling the second's timer. The second is rolled back
// in time and never saved for boot.
TEST_F(ApplyTest, AnApplyRightAfterAnotherKeepsItsOwnRollback) {
  applyConfirmed({"rule_a"});
  // The watches look seldom, so the second apply arms between two looks.
  setApplyTimingsForTest({2, 3000ms, 20ms, 1000ms});
  auto browserApply = [&] {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30s);
    const httplib::Result r = c.Post("/api/firewall/apply",
                                     {{"Cookie", cookie_}, {"X-Real-IP", "192.168.50.10"}}, "",
                                     "application/json");
    if (r && r->status == 200) ++watches_;
    return r ? r->status : 0;
  };
  root_.write("/etc/zyt/config.json", configText({"rule_b"}));
  ASSERT_EQ(browserApply(), 200);
  root_.write("/etc/zyt/config.json", configText({"rule_c"}));
  ASSERT_EQ(browserApply(), 200);
  EXPECT_GT(count(ruleComments("zyt_user"), "rule_c"), 0);

  // The second's request came after the first's load, so it confirms the
  // first: by the first's watch when it looked before the second armed, by
  // the arming after. Either way the first's watch ends.
  ASSERT_TRUE(test::waitUntil([&] { return watchEnds() >= watches_; })) << logText();
  EXPECT_EQ(logCount("NO admin request seen since apply"), 1) << logText();
  EXPECT_EQ(logCount("admin still reachable, rollback cancelled") +
                logCount("was confirmed by a request seen after its load"),
            2)
      << logText();
  ASSERT_TRUE(test::waitUntil([&] {
    return !rollbackArmed() && count(ruleComments("zyt_user"), "rule_c") == 0;
  })) << logText();
  EXPECT_GT(count(ruleComments("zyt_user"), "rule_b"), 0) << "the second's rollback";
  const std::string boot = root_.read("/etc/nftables-zyt-user.conf");
  EXPECT_EQ(boot.find("rule_c"), std::string::npos);
  EXPECT_NE(boot.find("rule_b"), std::string::npos) << "the first, confirmed, is kept for boot";
}

TEST_F(ApplyTest, TheTimerPutsBackTheNATTableAndTheAppliedPolicy) {
  const std::string toClient = "zapc0", toServer = "zaps0";
  test::ClientNetns client("zyt-apc-" + std::to_string(::getpid()));
  test::ClientNetns server("zyt-aps-" + std::to_string(::getpid()));
  std::string why;
  for (test::ClientNetns* ns : {&client, &server}) {
    if (!ns->add(&why)) GTEST_SKIP() << "no named namespace: " << why;
  }
  ASSERT_TRUE(client.link(toClient, "192.0.2.1/24", "eth0", "192.0.2.2/24", &why)) << why;
  ASSERT_TRUE(client.routeVia("192.0.2.1", &why)) << why;
  ASSERT_TRUE(server.link(toServer, "198.51.100.1/24", "eth0", "198.51.100.2/24", &why)) << why;
  ASSERT_TRUE(server.routeVia("198.51.100.1", &why)) << why;
  std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
  test::TcpListeners listening;
  ASSERT_TRUE(listening.openIn(server.path(), "0.0.0.0", {8080}, &why)) << why;
  const auto forwarded = [&] { return test::connectOne(client.path(), "192.0.2.1", 8000); };

  const std::string forwarding = withPortForward(configText({"rule_a"}), toClient, "198.51.100.2");
  root_.write("/etc/zyt/config.json", forwarding);
  ASSERT_EQ(apply().status, 200);
  externalRequest();
  ASSERT_TRUE(test::waitUntil([&] { return logCount("firewall apply: confirmed") == 1; }));
  ASSERT_TRUE(test::waitUntil([&] { return forwarded() == "open"; }));
  const std::string boot = root_.read("/etc/nftables-zyt-user.conf");
  EXPECT_TRUE(boot.starts_with("table inet zyt_user {")) << boot;
  EXPECT_NE(boot.find("}\ntable inet zyt_nat {"), std::string::npos) << boot;
  EXPECT_NE(boot.find("dnat ip to 198.51.100.2:8080"), std::string::npos) << boot;

  // The forward removed, and nobody confirms.
  root_.write("/etc/zyt/config.json", configText({"rule_a"}));
  ASSERT_EQ(apply().status, 200);
  EXPECT_EQ(forwarded(), "refused");
  const std::string rollback = root_.read("/var/lib/zyt/firewall-rollback.nft");
  EXPECT_NE(rollback.find("table inet zyt_nat {"), std::string::npos) << rollback;
  ASSERT_TRUE(test::waitUntil([&] { return !standinCalls("logger").empty(); }));
  EXPECT_EQ(forwarded(), "open");

  // An alias edit now loads the policy that is live again, not the one
  // the timer took back.
  root_.write("/etc/zyt/config.json", configText({"rule_a"}));
  reapplyFirewallQuiet();
  EXPECT_EQ(forwarded(), "open");
  EXPECT_GT(count(ruleComments("zyt_user"), "rule_a"), 0);
}

// The first apply of a machine, rolled back: nothing was ever kept, so an
// object edit afterwards loads no user rule at all.
TEST_F(ApplyTest, AfterAFirstApplyIsRolledBackAnObjectEditLoadsNoUserRule) {
  ASSERT_EQ(apply().status, 200);
  EXPECT_GT(count(ruleComments("zyt_user"), "rule_a"), 0);
  ASSERT_TRUE(test::waitUntil([&] { return !standinCalls("logger").empty(); }));
  AppliedPolicy rec;
  ASSERT_FALSE(readAppliedPolicy(rec)) << "an empty record, not none";
  EXPECT_TRUE(rec.rules.empty());
  EXPECT_FALSE(ruleComments("zyt_user")) << "the timer took the first table away";

  root_.write("/etc/zyt/config.json", configText({"rule_a", "rule_b"}));
  const Error err = reapplyFirewallQuietChecked();
  ASSERT_FALSE(err) << err.message();
  const auto live = ruleComments("zyt_user");
  ASSERT_TRUE(live) << "the empty policy is loaded";
  EXPECT_EQ(count(live, "rule_a"), 0);
  EXPECT_EQ(count(live, "rule_b"), 0);
}

// A rollback replaces the tables in one batch: sampled all through it, the
// user table is always there, first with the unconfirmed rules, then with
// the previous ones.
TEST_F(ApplyTest, TheUserTableIsNeverAbsentDuringARollback) {
  // Loads of this size take a while on a busy machine: the timer must not
  // fire before the apply has answered.
  setApplyTimingsForTest({6, 4000ms, 20ms, 20ms});
  std::vector<std::string> first, second;
  for (int i = 0; i < 400; ++i) {
    first.push_back("rule_a" + std::to_string(i));
    second.push_back("rule_b" + std::to_string(i));
  }
  applyConfirmed(first);
  root_.write("/etc/zyt/config.json", configText(second));
  ASSERT_EQ(apply().status, 200);

  int absent = 0, withSecond = 0, withFirst = 0;
  // Sampled until the previous rules are back and the rollback has said so.
  EXPECT_TRUE(test::waitUntil([&] {
    const RunResult r = tools::run("nft", {"-t", "list", "chain", "inet", "zyt_user", "input"});
    if (r.error) {
      ++absent;
    } else if (r.out.find("\"rule_b399\"") != std::string::npos) {
      ++withSecond;
    } else if (r.out.find("\"rule_a399\"") != std::string::npos) {
      ++withFirst;
      return !standinCalls("logger").empty();
    }
    return false;
  }));
  EXPECT_EQ(absent, 0);
  EXPECT_GT(withSecond, 0);
  EXPECT_GT(withFirst, 0);
}

// The timer ran while the service was down: the watch resumed at start sees
// the next request and says the apply was undone, not that it was kept.
TEST_F(ApplyTest, ARollbackThatFiredWhileTheServiceWasDownIsSaidAsSuch) {
  applyConfirmed({"rule_a"});
  root_.write("/etc/zyt/config.json", configText({"rule_b"}));
  ASSERT_EQ(apply().status, 200);
  ASSERT_TRUE(test::waitUntil([&] { return logCount("NO admin request seen since apply") == 1; }));
  ASSERT_TRUE(test::waitUntil([&] { return !standinCalls("logger").empty(); }));
  EXPECT_TRUE(root_.exists("/var/lib/zyt/firewall-apply.atid"));

  resumeConfirmWatcherIfPending();  // the restart
  externalRequest();
  ASSERT_TRUE(test::waitUntil([&] { return logCount("the rollback had already fired") == 1; }))
      << logText();
  EXPECT_EQ(logCount("firewall apply: confirmed"), 1) << "only the first apply's";
  EXPECT_FALSE(root_.exists("/var/lib/zyt/firewall-apply.atid"));
  EXPECT_GT(count(ruleComments("zyt_user"), "rule_a"), 0);
}

TEST_F(ApplyTest, TheDiffComparesEachTextWithItsOwnKind) {
  applyConfirmed({"rule_a"});
  {
    SCOPED_TRACE("right after the apply");
    diagnostics::FirewallDiff d;
    ASSERT_FALSE(diagnostics::diffDesiredLive(readFirewallConfigV2(), d));
    EXPECT_FALSE(d.changed);
    EXPECT_TRUE(d.line_diff.empty()) << json::marshal(d.line_diff);
    EXPECT_NE(d.live.find("table inet zyt_user {"), std::string::npos);
    EXPECT_NE(d.desired_sha, d.live_sha) << "the keys keep their meaning";
  }
  {
    SCOPED_TRACE("a saved edit not applied: the edited rule's lines, as wanted");
    root_.write("/etc/zyt/config.json", configText({"rule_a", "rule_b"}));
    diagnostics::FirewallDiff d;
    ASSERT_FALSE(diagnostics::diffDesiredLive(readFirewallConfigV2(), d));
    EXPECT_TRUE(d.changed);
    ASSERT_FALSE(d.line_diff.empty());
    for (const diagnostics::DiffLine& l : d.line_diff) {
      EXPECT_EQ(l.op, "+") << l.text;
      EXPECT_NE(l.text.find("rule_b"), std::string::npos) << l.text;
    }
    root_.write("/etc/zyt/config.json", configText({"rule_a"}));
  }
  {
    SCOPED_TRACE("a rule added by hand: drift, as live");
    ASSERT_FALSE(tools::run("nft", {"add", "rule", "inet", "zyt_user", "input", "tcp", "dport", "4444", "drop",
                      "comment", "\"by hand\""})
                     .error);
    diagnostics::FirewallDiff d;
    ASSERT_FALSE(diagnostics::diffDesiredLive(readFirewallConfigV2(), d));
    EXPECT_TRUE(d.changed);
    ASSERT_EQ(d.line_diff.size(), 1u) << json::marshal(d.line_diff);
    EXPECT_EQ(d.line_diff[0].op, "-");
    EXPECT_EQ(text::trimSpace(d.line_diff[0].text), "tcp dport 4444 drop comment \"by hand\"");
  }
}

// The check judges the very batch the load runs, so a load fails only when
// the kernel changed in between: here another program takes the NAT table
// after the check. The failed batch changes nothing.
TEST_F(ApplyTest, ALoadFailureLeavesTheOldTables) {
  applyConfirmed({"rule_a"});
  const std::string loading = state_ + "/loading";
  const std::string owned = state_ + "/owned";
  tools_.addScript("nft", "if [ \"$1\" = -f ] && [ \"$2\" = " +
                              shellQuote(root_.path("/tmp/zyt-firewall-atomic.nft")) +
                              " ]; then\n  touch " + shellQuote(loading) + "\n  while [ ! -e " +
                              shellQuote(owned) + " ]; do sleep 0.02; done\nfi\nexec " +
                              shellQuote(lookPath("nft")) + " \"$@\"\n");

  root_.write("/etc/zyt/config.json", configText({"rule_b"}));
  Reply r;
  std::thread applying([&] { r = apply(); });
  ASSERT_TRUE(test::waitUntil([&] { return fileExists(loading); }));
  OwnedNatTable owner;
  EXPECT_TRUE(owner.held());
  ASSERT_FALSE(writeFile(owned, "", 0644));
  applying.join();

  EXPECT_EQ(r.status, 500);
  json::Value body;
  ASSERT_FALSE(json::parseWhole(r.body, body));
  EXPECT_EQ(body["error"], "apply failed");
  EXPECT_NE(body["nft_output"].get<std::string>().find("Operation not permitted"),
            std::string::npos)
      << r.body;
  const auto live = ruleComments("zyt_user");
  EXPECT_GT(count(live, "rule_a"), 0);
  EXPECT_EQ(count(live, "rule_b"), 0);
  // (nft's JSON listing of an owned table is cut short; the plain one is not.)
  EXPECT_FALSE(tools::run("nft", {"list", "table", "inet", "zyt_nat"}).error);
  EXPECT_FALSE(rollbackArmed());
  EXPECT_FALSE(root_.exists("/var/lib/zyt/firewall-apply.atid"));
  EXPECT_FALSE(root_.exists("/var/lib/zyt/firewall-apply.lock"));
}

// The section of `text` with one more rule, `id`, a copy of the first whose
// source names an alias nobody has: every render leaves it out.
std::string withDanglingRule(const std::string& text, const std::string& id) {
  json::Value doc = test::parseJson(text);
  json::Value rule = doc["firewall"]["rules"][0];
  rule["id"] = id;
  rule["source"]["name"] = "nobody";
  doc["firewall"]["rules"].push_back(rule);
  return doc.dump(2);
}

// When the timer undoes an apply by itself, the refusals listed for the
// loaded ruleset are the live policy's again, not those of the apply undone.
TEST_F(ApplyTest, AfterTheTimersRollbackTheStatsListTheLivePolicysRefusals) {
  // The first reading must come before the timer fires, even on a busy
  // machine, or its check is passed over.
  setApplyTimingsForTest({6, 4000ms, 20ms, 20ms});
  renderReportResetForTest();
  auto refused = [] {
    diagnostics::StatsReply stats;
    EXPECT_FALSE(diagnostics::firewallStats(diagnostics::listUserChainsJSON(), stats));
    std::vector<std::string> out;
    for (const RuleRenderRefusal& r : stats.render_refusals) {
      out.push_back(r.rule_id + " " + r.severity + " " + r.state);
    }
    return out;
  };
  root_.write("/etc/zyt/config.json", withDanglingRule(configText({"rule_a"}), "rule_c"));
  ASSERT_EQ(apply().status, 200);
  externalRequest();
  ASSERT_TRUE(test::waitUntil([&] { return logCount("firewall apply: confirmed") == 1; }));

  root_.write("/etc/zyt/config.json", withDanglingRule(configText({"rule_b"}), "rule_d"));
  ASSERT_EQ(apply().status, 200);
  // The saved section refuses nothing now, so only the loaded ruleset's
  // refusals are listed.
  root_.write("/etc/zyt/config.json", configText({"rule_a"}));
  const std::vector<std::string> pending = refused();
  if (!root_.exists("/var/lib/zyt/firewall-rollback.fired")) {
    EXPECT_EQ(pending, std::vector<std::string>{"rule_d critical not_loaded"});
  }

  ASSERT_TRUE(test::waitUntil([&] { return !standinCalls("logger").empty(); }));
  ASSERT_TRUE(test::waitUntil([&] { return count(ruleComments("zyt_user"), "rule_a") > 0; }));
  EXPECT_EQ(refused(), std::vector<std::string>{"rule_c critical not_loaded"});

  // Once more, with an object edit's quiet re-apply after the rollback and
  // before any reading: its report is what stands, not the one the undone
  // apply replaced. The alias rule_c names exists now.
  root_.write("/etc/zyt/config.json", withDanglingRule(configText({"rule_b"}), "rule_d"));
  ASSERT_EQ(apply().status, 200);
  ASSERT_TRUE(test::waitUntil([&] { return standinCalls("logger").size() == 2; }));
  ASSERT_TRUE(test::waitUntil([&] { return count(ruleComments("zyt_user"), "rule_a") > 0; }));
  json::Value doc = test::parseJson(configText({"rule_a"}));
  doc["firewall"]["aliases"].push_back(
      {{"id", "a2"}, {"name", "nobody"}, {"type", "network"}, {"entries", {"10.9.0.0/16"}}});
  root_.write("/etc/zyt/config.json", doc.dump(2));
  reapplyFirewallQuiet();
  ASSERT_GT(count(ruleComments("zyt_user"), "rule_c"), 0);
  EXPECT_EQ(refused(), std::vector<std::string>{});
}

TEST_F(ApplyTest, AnUnhealthyServiceRollsBackAtOnce) {
  struct Case {
    const char* name;
    int meStatus;     // what /api/me answers
    bool noListener;  // the health check finds nobody at the address
    const char* logged;
  };
  const Case cases[] = {
      {"status 500", 500, false, "health check returned unexpected status 500"},
      {"no answer", 0, true, "firewall apply: health check failed: Get \"http://127.0.0.1:"},
  };
  applyConfirmed({"rule_a"});
  const RefusalRecords loadedBefore = renderReportSnapshot().loaded;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // rule_c is refused by the apply that is rolled back.
    std::string text = configText({"rule_b", "rule_c"});
    const size_t at = text.rfind("\"quick\": true");
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at, "\"gateway\": \"gone\", ");
    root_.write("/etc/zyt/config.json", text);
    meStatus_ = c.meStatus;
    if (c.noListener) test::setEnv("ZYT_API_ADDR", "127.0.0.1:" +
                                                       std::to_string(test::freeLoopbackPort()));
    const Reply r = apply();
    test::setEnv("ZYT_API_ADDR", "127.0.0.1:" + std::to_string(port_));
    meStatus_ = 0;
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"post-apply health check failed; rolled back\"}\n");
    EXPECT_EQ(logCount(c.logged), 1) << logText();
    const auto live = ruleComments("zyt_user");
    EXPECT_GT(count(live, "rule_a"), 0);
    EXPECT_EQ(count(live, "rule_b"), 0);
    EXPECT_FALSE(rollbackArmed());
    EXPECT_FALSE(root_.exists("/var/lib/zyt/firewall-apply.atid"));
    // The refusals of the loaded ruleset are those of the one put back.
    EXPECT_EQ(renderReportSnapshot().loaded.size(), loadedBefore.size());
    EXPECT_FALSE(renderReportSnapshot().loaded.contains("rule_c"));
  }
}

TEST_F(ApplyTest, RefusalsBeforeTheLoadLeaveTheLiveTablesAlone) {
  applyConfirmed({"rule_a"});
  root_.write("/etc/zyt/config.json", configText({"rule_b"}));
  const int runsBefore = static_cast<int>(standinCalls("systemd-run").size());

  {
    SCOPED_TRACE("the replacement refused by nft");
    // The NAT table belongs to another program: replacing it fails, and the
    // check says so before anything is armed.
    OwnedNatTable owner;
    ASSERT_TRUE(owner.held());
    const Reply r = apply();
    EXPECT_EQ(r.status, 400);
    json::Value body;
    ASSERT_FALSE(json::parseWhole(r.body, body));
    EXPECT_EQ(body["error"], "rendered nft syntax invalid");
    EXPECT_NE(body["syntax_output"].get<std::string>().find("Operation not permitted"),
              std::string::npos)
        << r.body;
    EXPECT_EQ(static_cast<int>(standinCalls("systemd-run").size()), runsBefore);
  }
  {
    SCOPED_TRACE("a stored value of the wrong type");
    // The defaults would be an allow-all policy in place of the live one.
    root_.write("/etc/zyt/config.json",
                R"({"firewall":{"version":2,"rules":[{"id":"rule_b","position":"first"}]}})");
    const Reply r = apply();
    EXPECT_EQ(r.status, 500);
    json::Value body;
    ASSERT_FALSE(json::parseWhole(r.body, body));
    const std::string error = body["error"];
    EXPECT_TRUE(error.starts_with("the stored firewall section could not be read (json: cannot "
                                  "unmarshal string into Go struct field"))
        << error;
    EXPECT_TRUE(error.ends_with("); nothing was changed")) << error;
    EXPECT_EQ(logCount("firewall apply: " + error), 1) << logText();
    EXPECT_EQ(static_cast<int>(standinCalls("systemd-run").size()), runsBefore);
    root_.write("/etc/zyt/config.json", configText({"rule_b"}));
  }
  {
    SCOPED_TRACE("systemd-run fails");
    tools_.add("systemd-run", "", 1, "Failed to connect to bus: Host is down\n");
    const Reply r = apply();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body,
              "{\"error\":\"failed to schedule rollback: exit status 1: Failed to connect to bus: "
              "Host is down\\n\"}\n");
  }
  const auto live = ruleComments("zyt_user");
  EXPECT_GT(count(live, "rule_a"), 0);
  EXPECT_EQ(count(live, "rule_b"), 0);
  EXPECT_FALSE(root_.exists("/var/lib/zyt/firewall-apply.lock"));
  EXPECT_FALSE(root_.exists("/var/lib/zyt/firewall-apply.atid"));
}

// Files the apply cannot write are said, never passed over: a directory in
// the way stands for any failure to create the file.
TEST_F(ApplyTest, StateFilesThatCannotBeWrittenAreSaid) {
  {
    SCOPED_TRACE("the check copy: nothing to check, so nothing is loaded");
    ASSERT_FALSE(mkdirAll(root_.path("/tmp/zyt-firewall-check.nft"), 0755));
    const Reply r = apply();
    EXPECT_EQ(r.status, 400);
    json::Value body;
    ASSERT_FALSE(json::parseWhole(r.body, body));
    EXPECT_EQ(body["error"], "rendered nft syntax invalid");
    const std::string why =
        "remove " + root_.path("/tmp/zyt-firewall-check.nft") + ": is a directory";
    EXPECT_EQ(body["syntax_output"], why);
    EXPECT_EQ(logCount("firewall apply: check file: " + why), 1) << logText();
    EXPECT_FALSE(ruleComments("zyt_user"));
    EXPECT_TRUE(standinCalls("systemd-run").empty());
    ASSERT_FALSE(removeFile(root_.path("/tmp/zyt-firewall-check.nft")));
  }
  {
    SCOPED_TRACE("the apply id: the apply goes on, a restart would not watch");
    ASSERT_FALSE(mkdirAll(root_.path("/var/lib/zyt/firewall-apply.atid"), 0755));
    const Reply r = apply();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(logCount("firewall apply: apply id not saved, a restart will not resume the watch: "
                       "open " +
                       root_.path("/var/lib/zyt/firewall-apply.atid") + ": is a directory"),
              1)
        << logText();
    EXPECT_TRUE(rollbackArmed());
    ASSERT_FALSE(removeFile(root_.path("/var/lib/zyt/firewall-apply.atid")));
  }
  {
    SCOPED_TRACE("the boot table at confirmation");
    ASSERT_FALSE(mkdirAll(root_.path("/etc/nftables-zyt-user.conf"), 0755));
    externalRequest();
    ASSERT_TRUE(test::waitUntil([&] { return logCount("firewall apply: confirmed") == 1; }));
    EXPECT_EQ(logCount("firewall apply: boot table not saved: open " +
                       root_.path("/etc/nftables-zyt-user.conf") + ": is a directory"),
              1)
        << logText();
    EXPECT_FALSE(rollbackArmed());
  }
}

TEST_F(ApplyTest, RouteAndShaperFailuresAreOnlyLogged) {
  std::vector<size_t> seen;
  routes_ = RouteAppliers(
      [&](const std::vector<objects::GatewayDef>& g) {
        seen.push_back(g.size());
        return Error("ip route: no such device");
      },
      [&](const std::vector<objects::StaticRoute>& r) {
        seen.push_back(r.size());
        return Error("bad route");
      },
      nullptr);
  root_.write("/opt/zyt-os/scripts/zyt-shaper-apply.sh", "#!/bin/sh\necho tc said no\nexit 3\n",
              0755);
  const Reply r = apply();
  routes_ = RouteAppliers(nullptr, nullptr, nullptr);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(seen, (std::vector<size_t>{0, 0}));
  EXPECT_EQ(logCount("gateway apply warning: ip route: no such device\n"), 1) << logText();
  EXPECT_EQ(logCount("static route apply warning: bad route\n"), 1);
  EXPECT_EQ(logCount("shaper apply warning: exit status 3: tc said no\n"), 1) << logText();
  EXPECT_GT(count(ruleComments("zyt_user"), "rule_a"), 0);
  externalRequest();
}

TEST_F(ApplyTest, ScratchFilesAreCreatedAfreshNeverThroughALink) {
  const std::string victim = root_.path("/etc/victim");
  root_.write("/etc/victim", "keep\n");
  for (const char* f : {"/tmp/zyt-firewall-new.nft", "/tmp/zyt-firewall-check.nft",
                        "/tmp/zyt-firewall-atomic.nft"}) {
    ASSERT_EQ(::symlink(victim.c_str(), root_.path(f).c_str()), 0) << f;
  }
  ASSERT_EQ(apply().status, 200);
  EXPECT_EQ(root_.read("/etc/victim"), "keep\n");
  struct stat st {};
  for (const char* f : {"/tmp/zyt-firewall-new.nft", "/tmp/zyt-firewall-check.nft",
                        "/tmp/zyt-firewall-atomic.nft"}) {
    ASSERT_EQ(::lstat(root_.path(f).c_str(), &st), 0) << f;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << f;
  }
  const std::string script = root_.read("/tmp/zyt-firewall-new.nft");
  EXPECT_TRUE(script.starts_with("#!/usr/sbin/nft -f\n"));
  EXPECT_EQ(root_.read("/tmp/zyt-firewall-atomic.nft"),
            "add table inet zyt_user\ndelete table inet zyt_user\nadd table inet zyt_nat\n"
            "delete table inet zyt_nat\n" +
                script);
  // What nft checked is what it loaded.
  EXPECT_EQ(root_.read("/tmp/zyt-firewall-check.nft"), root_.read("/tmp/zyt-firewall-atomic.nft"));
  externalRequest();
}

TEST_F(ApplyTest, TheLockFile) {
  {
    SCOPED_TRACE("left over by a crashed apply: broken and taken");
    root_.write("/var/lib/zyt/firewall-apply.lock", "", 0600);
    EXPECT_EQ(apply().status, 200);
    EXPECT_FALSE(root_.exists("/var/lib/zyt/firewall-apply.lock"));
    externalRequest();
    ASSERT_TRUE(test::waitUntil([&] { return watchEnds() >= watches_; }));
  }
  {
    SCOPED_TRACE("held while an apply is pending confirmation");
    root_.write("/var/lib/zyt/firewall-apply.lock", "", 0600);
    std::string unit;
    ASSERT_FALSE(scheduleRollback("true", 60, unit));
    const int64_t expires = text::nowUnixNano() / 1'000'000'000 + 40;
    root_.write("/var/lib/zyt/firewall-pending.json",
                R"({"applied_at":1,"expires_at":)" + std::to_string(expires) +
                    R"(,"at_job_id":"zyt-fw-rollback","rule_count":4})");
    const Reply r = apply();
    EXPECT_EQ(r.status, 409);
    const std::string refused =
        "{\"error\":\"an apply is already pending confirmation (expires in ";
    EXPECT_TRUE(r.body == refused + "40s)\"}\n" || r.body == refused + "39s)\"}\n") << r.body;
    EXPECT_TRUE(root_.exists("/var/lib/zyt/firewall-apply.lock"));
    EXPECT_FALSE(cancelRollback());
    (void)removeFile(root_.path("/var/lib/zyt/firewall-apply.lock"));
    (void)removeFile(root_.path("/var/lib/zyt/firewall-pending.json"));
  }
  {
    SCOPED_TRACE("a second apply of this process never breaks the first one's lock");
    setApplyTimingsForTest({2, 1000ms, 1500ms, 20ms});
    Reply first;
    std::thread t([&] { first = apply(); });
    ASSERT_TRUE(test::waitUntil([&] { return rollbackArmed(); }));
    const Reply second = apply();
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, "{\"error\":\"an apply is already in progress\"}\n");
    EXPECT_TRUE(root_.exists("/var/lib/zyt/firewall-apply.lock"));
    t.join();
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_FALSE(root_.exists("/var/lib/zyt/firewall-apply.lock"));
    externalRequest();
  }
}

TEST_F(ApplyTest, PendingAndConfirmRoutes) {
  for (const char* path : {"/api/firewall/apply", "/api/firewall/confirm",
                           "/api/firewall/pending"}) {
    const Reply r = call("POST", path, false);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, "{\"error\":\"not authenticated\"}\n") << path;
  }
  EXPECT_EQ(call("GET", "/api/firewall/apply").status, 405);
  EXPECT_EQ(call("GET", "/api/firewall/confirm").body, "{\"error\":\"method not allowed\"}\n");
  EXPECT_EQ(call("GET", "/api/firewall/pending").body, "{\"pending\":false}\n");
  const Reply none = call("POST", "/api/firewall/confirm");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "{\"error\":\"no pending apply to confirm\"}\n");

  // A record whose timer is gone is removed on the first read.
  const std::string record =
      R"({"applied_at":1000,"expires_at":4102444800,"at_job_id":"zyt-fw-rollback",)"
      R"("rule_count":3,"applied_nft_path":"/x"})";
  root_.write("/var/lib/zyt/firewall-pending.json", record);
  EXPECT_EQ(call("POST", "/api/firewall/pending").body, "{\"pending\":false}\n");
  EXPECT_FALSE(root_.exists("/var/lib/zyt/firewall-pending.json"));

  root_.write("/var/lib/zyt/firewall-pending.json", "not json");
  EXPECT_FALSE(readFirewallPending());

  // With the timer armed: the record is served and confirmation cancels it.
  ASSERT_EQ(apply().status, 200);
  root_.write("/var/lib/zyt/firewall-pending.json", record);
  const Reply pending = call("GET", "/api/firewall/pending");
  json::Value p;
  ASSERT_FALSE(json::parseWhole(pending.body, p)) << pending.body;
  EXPECT_EQ(p["pending"], true);
  EXPECT_EQ(p["applied_at"], 1000);
  EXPECT_EQ(p["expires_at"], 4102444800);
  EXPECT_GT(p["rollback_in_seconds"].get<int64_t>(), 0);
  EXPECT_EQ(p["rule_count"], 3);
  root_.write("/var/lib/zyt/firewall-pending.json",
              R"({"applied_at":1000,"expires_at":1001,"at_job_id":"zyt-fw-rollback",)"
              R"("rule_count":3})");
  EXPECT_NE(call("GET", "/api/firewall/pending").body.find("\"rollback_in_seconds\":0,"),
            std::string::npos);

  {
    // A timer still armed would undo what the reply calls confirmed.
    SCOPED_TRACE("the timer does not stop");
    const std::string timerStandIn =
        "exec " + std::string(ZYT_SOURCE_DIR) + "/scripts/standins/systemctl \"$@\"\n";
    tools_.failOn("systemctl", {"stop", "zyt-fw-rollback.timer"}, "Access denied\n", timerStandIn);
    const Reply refused = call("POST", "/api/firewall/confirm");
    EXPECT_EQ(refused.status, 500);
    EXPECT_NE(refused.body.find("the rollback timer could not be stopped"), std::string::npos)
        << refused.body;
    EXPECT_TRUE(rollbackArmed());
    EXPECT_TRUE(root_.exists("/var/lib/zyt/firewall-pending.json"));
    EXPECT_TRUE(root_.exists("/var/lib/zyt/firewall-apply.atid"));
    tools_.addScript("systemctl", timerStandIn);
  }
  const Reply confirmed = call("POST", "/api/firewall/confirm");
  EXPECT_EQ(confirmed.status, 200);
  EXPECT_EQ(confirmed.body, "{\"confirmed\":true,\"rule_count\":3}\n");
  EXPECT_FALSE(rollbackArmed());
  EXPECT_FALSE(root_.exists("/var/lib/zyt/firewall-pending.json"));
  EXPECT_FALSE(root_.exists("/var/lib/zyt/firewall-apply.atid"));
  EXPECT_EQ(root_.read("/etc/nftables-zyt-user.conf"),
            tools::run("nft", {"list", "table", "inet", "zyt_user"}).out);
}

class RollbackUnitTest : public ApplyTest {};

TEST_F(RollbackUnitTest, TheTimerRunsItsCommandUnlessStopped) {
  const std::string marker = state_ + "/fired";
  struct Case {
    int64_t seconds;
    const char* onActive;
  };
  for (const Case c : {Case{0, "--on-active=1s"}, Case{-3, "--on-active=1s"},
                       Case{1, "--on-active=1s"}}) {
    SCOPED_TRACE(c.seconds);
    std::string unit;
    ASSERT_FALSE(scheduleRollback("echo x >> " + marker, c.seconds, unit));
    EXPECT_EQ(unit, "zyt-fw-rollback");
    EXPECT_TRUE(rollbackArmed());
    EXPECT_EQ(standinCalls("systemd-run").back(),
              std::string("systemd-run --unit=zyt-fw-rollback ") + c.onActive +
                  " --timer-property=AccuracySec=1s --collect /bin/sh -c echo\\ x\\ \\>\\>\\ " +
                  marker);
  }
  // Each schedule cancelled the one before: only the last fires.
  ASSERT_TRUE(test::waitUntil([&] { return !rollbackArmed(); }));
  ASSERT_TRUE(test::waitUntil([&] { return fileExists(marker); }));
  ASSERT_TRUE(test::waitUntil([&] { return !test::standInTimerAlive(state_); }));
  std::string fired;
  ASSERT_FALSE(readFile(marker, fired));
  EXPECT_EQ(fired, "x\n");

  std::string unit;
  ASSERT_FALSE(scheduleRollback("echo y >> " + marker, 1, unit));
  EXPECT_FALSE(cancelRollback());
  EXPECT_FALSE(rollbackArmed());
  ASSERT_TRUE(test::waitUntil([&] { return !test::standInTimerAlive(state_); }));
  ASSERT_FALSE(readFile(marker, fired));
  EXPECT_EQ(fired, "x\n");
}

TEST(RollbackCommand, QuotesOnlyWhatTheShellWouldSplit) {
  EXPECT_EQ(rollbackCommand({"/var/lib/zyt/firewall-rollback.nft",
                             "/var/lib/zyt/firewall-rollback-routes.sh",
                             "/var/lib/zyt/firewall-applied.json",
                             "/var/lib/zyt/firewall-applied.before.json",
                             "/var/lib/zyt/firewall-pending.json",
                             "/var/lib/zyt/firewall-rollback.fired"}),
            "nft -f /var/lib/zyt/firewall-rollback.nft 2>/dev/null || { nft delete table inet "
            "zyt_user 2>/dev/null; nft delete table inet zyt_nat 2>/dev/null; }; sh "
            "/var/lib/zyt/firewall-rollback-routes.sh 2>/dev/null; mv -f "
            "/var/lib/zyt/firewall-applied.before.json /var/lib/zyt/firewall-applied.json "
            "2>/dev/null || rm -f /var/lib/zyt/firewall-applied.json; rm -f "
            "/var/lib/zyt/firewall-pending.json; : > /var/lib/zyt/firewall-rollback.fired; "
            "logger -t zyt-fw 'AUTO-ROLLBACK fired'");
  EXPECT_EQ(rollbackCommand({"/r oot/it's.nft", "/r s", "/a b", "/c", "/p;rm -rf x", "/f g"}),
            "nft -f '/r oot/it'\\''s.nft' 2>/dev/null || { nft delete table inet zyt_user "
            "2>/dev/null; nft delete table inet zyt_nat 2>/dev/null; }; sh '/r s' 2>/dev/null; "
            "mv -f /c '/a b' 2>/dev/null || rm -f '/a b'; rm -f '/p;rm -rf x'; : > '/f g'; "
            "logger -t zyt-fw 'AUTO-ROLLBACK fired'");
}

}  // namespace
}  // namespace zyt::firewall
