// Every kind of object a rule names, against the record of the policy as
// last applied: the saved rules no longer name it, only the rule that is
// live does. A rename reaches that rule through the record; a delete is
// refused with the count, and the file stays as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "model/applied_policy.h"
#include "model/config_store.h"
#include "objects/applied_rules.h"
#include "platform/files.h"
#include "platform/json_codec.h"
#include "platform/tools.h"
#include "support/netns.h"
#include "support/object_api_test.h"
#include "support/stand_ins.h"
#include "support/traffic.h"
#include "support/wait.h"
#include "firewall/confirmed_apply.h"
#include "firewall/quiet_reapply.h"
#include "firewall/rollback_unit.h"
#include "platform/json_value.h"

namespace zyt::objects {
namespace {

// The objects every kind; the saved rules name none of them.
const std::string kObjectsFixture = R"({
  "firewall": {
    "version": 2,
    "aliases": [{"id": "alias_hosts", "name": "hosts", "type": "network",
                 "entries": ["10.0.0.0/8"]}],
    "zones": [{"id": "zone_inside", "name": "inside", "trust": "trusted", "interfaces": ["lo"]}],
    "services": [{"id": "svc_web", "name": "web", "protocol": "tcp", "ports": "80"},
                 {"id": "svc_mail", "name": "mail", "protocol": "tcp", "ports": "25"}],
    "service_groups": [{"id": "svcgrp_posts", "name": "posts", "members": ["mail"]}],
    "schedules": [{"id": "sched_day", "name": "day",
                   "windows": [{"days": [1], "start_time": "08:00", "end_time": "17:00"}]}],
    "gateways": [{"id": "gw_wan1", "name": "wan1", "interface": "lo",
                  "next_hop_ip": "192.0.2.2", "fwmark": 4096, "table_id": 1000},
                 {"id": "gw_wan3", "name": "wan3", "interface": "lo",
                  "next_hop_ip": "192.0.2.3", "fwmark": 4097, "table_id": 1001}],
    "gateway_groups": [{"id": "gwgrp_up", "name": "up", "mode": "failover",
                        "members": ["wan1"]}],
    "rules": []
  }
})";

// The rule that was applied: it names one object of each kind.
firewall::FirewallRuleV2 liveRule() {
  firewall::FirewallRuleV2 r;
  r.id = "rule_live";
  r.enabled = true;
  r.action = "pass";
  r.ip_version = "ipv4";
  r.source.kind = "alias";
  r.source.name = "hosts";
  r.source_zones = {"inside"};
  r.service = "web";
  r.service_group = "posts";
  r.schedule = "sched_day";
  r.gateway = "wan1";
  r.reply_to = "wan3";
  return r;
}

class AppliedRecordTest : public test::ObjectApiTest {
 protected:
  AppliedRecordTest() : ObjectApiTest(kObjectsFixture) {}
  void SetUp() override {
    std::string why;
    // Alias changes load the ruleset: never into the host's kernel.
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    ObjectApiTest::SetUp();
    ASSERT_FALSE(mkdirAll(root.path("/tmp"), 01777));
    tools_.add("unbound-control", "");
    tools_.add("unbound-checkconf", "");
    tools_.prependToPath();
    firewall::FirewallConfigV2 cfg = firewall::readFirewallConfigV2();
    cfg.rules = {liveRule()};
    firewall::AppliedPolicy rec;
    firewall::takePolicyOf(cfg, rec);
    root.write(std::string(firewall::kAppliedPolicyFile), json::marshal(rec));
  }

  // The live rule as the record holds it, under the objects' names now.
  static firewall::FirewallRuleV2 recordedRule() {
    firewall::AppliedPolicy rec;
    EXPECT_FALSE(firewall::readAppliedPolicy(rec));
    const auto rules = appliedRulesNamedNow(rec, firewall::readFirewallConfigV2());
    EXPECT_EQ(rules.size(), 1u);
    return rules.empty() ? firewall::FirewallRuleV2{} : rules[0];
  }

  test::StandIns tools_;
};

TEST_F(AppliedRecordTest, EveryKindARuleNamesIsFollowedByRenameAndHeldByDelete) {
  using Rule = firewall::FirewallRuleV2;
  struct Case {
    const char* kind;
    std::string item;         // the object's route
    std::string renamed;      // a replace that renames it
    std::string heldMessage;  // the delete's 409
    std::function<std::string(const Rule&)> named;  // what the live rule names
    std::string nameAfter;
  };
  const std::vector<Case> cases = {
      {"alias", "/api/firewall/aliases/alias_hosts",
       R"({"name":"hosts2","type":"network","entries":["10.0.0.0/8"]})",
       "alias \"hosts\" is used by 1 rule(s); update or remove them first",
       [](const Rule& r) { return r.source.name; }, "hosts2"},
      {"zone", "/api/firewall/zones/zone_inside", R"({"name":"inside2","trust":"trusted","interfaces":["lo"]})",
       "zone is used by 1 rule(s)",
       [](const Rule& r) { return r.source_zones.empty() ? "" : r.source_zones[0]; },
       "inside2"},
      {"service", "/api/firewall/services/svc_web",
       R"({"name":"site","protocol":"tcp","ports":"80"})", "service used by 1 rule(s)",
       [](const Rule& r) { return r.service; }, "site"},
      {"service group", "/api/firewall/service-groups/svcgrp_posts",
       R"({"name":"posts2","members":["mail"]})", "service group used by 1 rule(s)",
       [](const Rule& r) { return r.service_group; }, "posts2"},
      // Rules name schedules by id: a rename changes nothing they hold.
      {"schedule", "/api/firewall/schedules/sched_day",
       R"({"name":"workday","windows":[{"days":[1],"start_time":"08:00","end_time":"17:00"}]})",
       "schedule is used by 1 rule(s)", [](const Rule& r) { return r.schedule; }, "sched_day"},
      {"gateway", "/api/firewall/gateways/gw_wan1",
       R"({"name":"wan2","interface":"lo","next_hop_ip":"192.0.2.2"})",
       "gateway is used by 1 rule(s)",
       [](const Rule& r) { return r.gateway + " " + r.reply_to; }, "wan2 wan3"},
      {"reply-to gateway", "/api/firewall/gateways/gw_wan3",
       R"({"name":"wan4","interface":"lo","next_hop_ip":"192.0.2.3"})",
       "gateway is used by 1 rule(s)",
       [](const Rule& r) { return r.gateway + " " + r.reply_to; }, "wan1 wan4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    expectRefusals({{c.kind, "DELETE", c.item, "", 409, c.heldMessage}});
    const auto res = call("PUT", c.item, c.renamed);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(c.named(recordedRule()), c.nameAfter);
    root.write(kConfig, kObjectsFixture);
  }
}

// Wherever the rule is that a load can bring back (the saved rules, or the
// record that the rollback of an unconfirmed apply puts back, here while
// the apply that took the rule out awaits confirmation), a delete of what it
// names is refused; a record left from an apply confirmed since holds
// nothing.
TEST_F(AppliedRecordTest, DeletesCountEveryRuleALoadCanBringBack) {
  const std::string applied(firewall::kAppliedPolicyFile);
  const std::string before(firewall::kAppliedPolicyBeforeFile);
  const std::string applyId(firewall::kApplyIdFile);
  auto recordOf = [](const std::vector<firewall::FirewallRuleV2>& rules) {
    firewall::FirewallConfigV2 cfg = firewall::readFirewallConfigV2();
    cfg.rules = rules;
    firewall::AppliedPolicy rec;
    firewall::takePolicyOf(cfg, rec);
    return json::marshal(rec);
  };
  const std::string withRule = recordOf({liveRule()});
  const std::string withoutRule = recordOf({});
  struct State {
    const char* name;
    std::function<void()> place;  // the fixture's file is in place
    bool held;
  };
  const std::vector<State> states = {
      {"saved",
       [&] {
         firewall::FirewallConfigV2 cfg = firewall::readFirewallConfigV2();
         cfg.rules = {liveRule()};
         ASSERT_FALSE(firewall::writeFirewallConfigV2(cfg));
       },
       true},
      {"pending rollback",
       [&] {
         root.write(applied, withoutRule);
         root.write(before, withRule);
         root.write(applyId, "zyt-fw-rollback");
       },
       true},
      {"pending rollback, the apply still running",
       [&] {
         root.write(applied, withoutRule);
         root.write(before, withRule);
         root.write(std::string(firewall::kApplyLockFile), "");
       },
       true},
      {"rollback record of an apply confirmed since",
       [&] {
         root.write(applied, withoutRule);
         root.write(before, withRule);
       },
       false},
  };
  struct Kind {
    const char* name;
    std::string item;
    std::string heldMessage;
  };
  const std::vector<Kind> kinds = {
      {"alias", "/api/firewall/aliases/alias_hosts",
       "alias \"hosts\" is used by 1 rule(s); update or remove them first"},
      {"zone", "/api/firewall/zones/zone_inside", "zone is used by 1 rule(s)"},
      {"service", "/api/firewall/services/svc_web", "service used by 1 rule(s)"},
      {"service group", "/api/firewall/service-groups/svcgrp_posts",
       "service group used by 1 rule(s)"},
      {"schedule", "/api/firewall/schedules/sched_day", "schedule is used by 1 rule(s)"},
      {"gateway", "/api/firewall/gateways/gw_wan1", "gateway is used by 1 rule(s)"},
      {"reply-to gateway", "/api/firewall/gateways/gw_wan3", "gateway is used by 1 rule(s)"},
  };
  for (const State& state : states) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(state.name) + ": " + kind.name);
      for (const auto& f : {applied, before, applyId, std::string(firewall::kApplyLockFile)}) {
        std::error_code ec;
        std::filesystem::remove(root.path(f), ec);
      }
      root.write(kConfig, kObjectsFixture);
      ASSERT_NO_FATAL_FAILURE(state.place());
      const std::string file = root.read(kConfig);
      const auto res = call("DELETE", kind.item);
      if (state.held) {
        EXPECT_EQ(res.status, 409) << res.body;
        EXPECT_EQ(res.body, test::errorReply(kind.heldMessage));
        EXPECT_EQ(root.read(kConfig), file) << "nothing written";
      } else {
        EXPECT_EQ(res.status, 200) << res.body;
      }
    }
  }
}

// Groups are no rule's object, but they list gateways and services by name.
TEST_F(AppliedRecordTest, GroupsFollowTheRenamesOfWhatTheyList) {
  ASSERT_EQ(call("PUT", "/api/firewall/gateways/gw_wan1",
                 R"({"name":"wan2","interface":"lo","next_hop_ip":"192.0.2.2"})")
                .status,
            200);
  ASSERT_EQ(call("PUT", "/api/firewall/services/svc_mail",
                 R"({"name":"smtp","protocol":"tcp","ports":"25"})")
                .status,
            200);
  const firewall::FirewallConfigV2 cfg = firewall::readFirewallConfigV2();
  EXPECT_EQ(cfg.gateway_groups[0].members, (std::vector<std::string>{"wan2"}));
  EXPECT_EQ(cfg.service_groups[0].members, (std::vector<std::string>{"smtp"}));
  firewall::AppliedPolicy rec;
  ASSERT_FALSE(firewall::readAppliedPolicy(rec));
  EXPECT_EQ(rec.gateway_group_names.at("gwgrp_up"), "up");
  EXPECT_EQ(rec.gateway_names.at("gw_wan1"), "wan1") << "the names at the load";
}

// Packets through a veth pair against the input chain, whose default policy
// drops: a pass rule for a service group's member port and one for port
// 7200 in a window two hours from now. Deletes that would widen them are
// refused, and the quiet re-apply of an alias edit keeps them as they were.
class AppliedRecordTrafficTest : public ::testing::Test {
 protected:
  static constexpr const char* kLocal = "192.0.2.1";

  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    if (!client_.add(&why)) GTEST_SKIP() << "no named namespace: " << why;
    ASSERT_FALSE(mkdirAll(root_.path("/tmp"), 01777));
    ASSERT_TRUE(client_.link("zyar0", "192.0.2.1/24", "eth0", "192.0.2.2/24", &why)) << why;
    ASSERT_TRUE(listening_.open("0.0.0.0", {5555, 5556, 7200}, &why)) << why;
    tools_.add("unbound-control", "");
    tools_.add("unbound-checkconf", "");
    tools_.prependToPath();
    root_.write("/etc/zyt/config.json", config(true, {"game"}).dump(2));
    // What was applied: both rules.
    firewall::AppliedPolicy rec;
    firewall::takePolicyOf(firewall::readFirewallConfigV2(), rec);
    root_.write(std::string(firewall::kAppliedPolicyFile), json::marshal(rec));
    const Error err = firewall::reapplyFirewallQuietChecked();
    ASSERT_FALSE(err) << err.message();
  }

  // Two hours from now, every day: never now.
  static json::Value laterWindow() {
    const int h = static_cast<int>((std::time(nullptr) / 3600 + 2) % 24);
    return {{"days", {0, 1, 2, 3, 4, 5, 6}},
            {"start_time", fmt::format("{:02}:00", h)},
            {"end_time", fmt::format("{:02}:30", h)}};
  }

  static json::Value config(bool timedRule, const std::vector<std::string>& members) {
    json::Value rules = {{{"id", "r_group"},
                          {"enabled", true},
                          {"position", 1},
                          {"action", "pass"},
                          {"quick", true},
                          {"direction", "in"},
                          {"ip_version", "ipv4"},
                          {"protocol", "tcp"},
                          {"source", {{"kind", "any"}}},
                          {"destination", {{"kind", "any"}}},
                          {"service_group", "games"}}};
    if (timedRule) {
      json::Value timed = rules[0];
      timed["id"] = "r_timed";
      timed.erase("service_group");
      timed["destination_port"] = {{"kind", "single"}, {"port", 7200}};
      timed["schedule"] = "sched_later";
      rules.push_back(timed);
    }
    return {{"firewall",
             {{"version", 2},
              {"default_policy", {{"input", "drop"}, {"forward", "accept"}, {"output", "accept"}}},
              {"aliases",
               {{{"id", "alias_spare"},
                 {"name", "spare"},
                 {"type", "host"},
                 {"entries", {"198.51.100.7"}}}}},
              {"services", {{{"id", "svc_game"}, {"name", "game"}, {"protocol", "tcp"},
                             {"ports", "5555"}}}},
              {"service_groups", {{{"id", "svcgrp_games"}, {"name", "games"},
                                   {"members", members}}}},
              {"schedules", {{{"id", "sched_later"}, {"name", "later"},
                              {"windows", {laterWindow()}}}}},
              {"rules", rules}}}};
  }

  std::map<int, std::string> reached() {
    return test::connectFrom(client_.path(), kLocal, {5555, 5556, 7200});
  }
  // An alias edit: the quiet re-apply runs.
  void editAlias() {
    const auto res = api_.call("PUT", "/api/firewall/aliases/alias_spare",
                               R"({"name":"spare","type":"host","entries":["198.51.100.8"]})");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body.find("apply_warning"), std::string::npos) << res.body;
  }

  test::TempRoot root_;
  test::StandIns tools_;
  test::SignedInCaller api_;
  test::ClientNetns client_{"zyt-arc-" + std::to_string(::getpid())};
  test::TcpListeners listening_;
};

TEST_F(AppliedRecordTrafficTest, RefusedDeletesKeepTheLiveRulesAsNarrowAsTheyWere) {
  const std::map<int, std::string> narrow = {{5555, "open"}, {5556, "timeout"}, {7200, "timeout"}};
  ASSERT_EQ(reached(), narrow);

  // The timed rule is deleted from the saved rules but not applied: only the
  // live rule names the schedule now.
  root_.write("/etc/zyt/config.json", config(false, {"game"}).dump(2));
  auto res = api_.call("DELETE", "/api/firewall/schedules/sched_later");
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_EQ(res.body, test::errorReply("schedule is used by 1 rule(s)"));
  res = api_.call("DELETE", "/api/firewall/services/svc_game");
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_EQ(res.body, test::errorReply("service listed by 1 service group(s)"));
  editAlias();
  EXPECT_EQ(reached(), narrow);

  // A file that lost the group's member anyway (a hand edit): the group's
  // rule leaves the kernel rather than opening every port.
  json::Value cut = config(false, {"gone"});
  root_.write("/etc/zyt/config.json", cut.dump(2));
  editAlias();
  EXPECT_EQ(reached(),
            (std::map<int, std::string>{{5555, "timeout"}, {5556, "timeout"}, {7200, "timeout"}}));
}

// The confirmed apply with the real nft and the systemd stand-ins, whose
// timer fires the rollback when nobody confirms.
class PendingApplyTrafficTest : public AppliedRecordTrafficTest {
 protected:
  void SetUp() override {
    AppliedRecordTrafficTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    state_ = test::makeTempDir("zyt-pending-state");
    test::setEnv("ZYT_STANDIN_STATE", state_);
    test::setEnv("PATH", std::string(ZYT_SOURCE_DIR) + "/scripts/standins:" +
                             test::getEnv("PATH").value_or("/usr/bin:/bin"));
    using namespace std::chrono_literals;
    firewall::setApplyTimingsForTest({3, 100ms, 20ms, 20ms});
  }
  void TearDown() override {
    if (state_.empty()) return;
    EXPECT_FALSE(firewall::cancelRollback());
    firewall::setApplyTimingsForTest({});
    test::setEnv("ZYT_STANDIN_STATE", std::nullopt);
    std::error_code ec;
    std::filesystem::remove_all(state_, ec);
  }

  // Every step of an apply up to the load: live now, the rollback armed.
  void applyUnconfirmed() {
    firewall::ConfirmedApply apply({nullptr, nullptr, nullptr});  // no routes here
    ASSERT_FALSE(apply.readConfig());
    apply.prepare();
    for (const auto step : {&firewall::ConfirmedApply::render, &firewall::ConfirmedApply::check,
                            &firewall::ConfirmedApply::snapshot, &firewall::ConfirmedApply::arm,
                            &firewall::ConfirmedApply::load}) {
      const firewall::StepResult failed = (apply.*step)();
      ASSERT_FALSE(failed) << failed->message << ": " << failed->detail;
    }
  }

  bool rollbackFired() const { return root_.exists(std::string(firewall::kRollbackFiredFile)); }

  std::string state_;
};

// The group's rule is taken out and applied, unconfirmed. Its group cannot
// be deleted meanwhile: the rollback brings the rule back, and the quiet
// re-apply of the next edit loads it with its group, not without a port
// match nor dropped.
TEST_F(PendingApplyTrafficTest, ARollbackBringsBackTheRuleWithTheObjectItNames) {
  const std::map<int, std::string> narrow = {{5555, "open"}, {5556, "timeout"}, {7200, "timeout"}};
  ASSERT_EQ(reached(), narrow);
  json::Value cut = config(true, {"game"});
  cut["firewall"]["rules"].erase(0);
  root_.write("/etc/zyt/config.json", cut.dump(2));
  ASSERT_NO_FATAL_FAILURE(applyUnconfirmed());

  const auto res = api_.call("DELETE", "/api/firewall/service-groups/svcgrp_games");
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_EQ(res.body, test::errorReply("service group used by 1 rule(s)"));
  ASSERT_FALSE(rollbackFired()) << "the delete came while the apply was pending";

  ASSERT_TRUE(test::waitUntil([&] { return rollbackFired(); }));
  editAlias();
  EXPECT_EQ(reached(), narrow);
}

}  // namespace
}  // namespace zyt::objects
