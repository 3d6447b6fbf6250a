// The quiet re-apply against the real nft in a private namespace: alias edits
// replace the live tables cleanly, a refused load changes nothing, a missing
// nft means nothing runs, and callers that pile up share one run.
#include "firewall/quiet_reapply.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firewall/compiler/render_report.h"
#include "firewall/ruleset_loader.h"
#include "model/applied_policy.h"
#include "model/config_store.h"
#include "platform/files.h"
#include "platform/json_codec.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/tools.h"
#include "firewall/alias_block_fixture.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace zyt::firewall {
namespace {

using namespace std::chrono_literals;


// How often each rule comment appears in the live user table.
std::map<std::string, int> ruleComments() {
  std::map<std::string, int> out;
  const RunResult r = tools::run("nft", {"-j", "list", "table", "inet", "zyt_user"});
  json::Value doc;
  if (r.error || json::parseWhole(r.out, doc)) return out;
  for (const auto& item : doc["nftables"]) {
    if (item.contains("rule") && item["rule"].contains("comment")) {
      ++out[item["rule"]["comment"].get<std::string>()];
    }
  }
  return out;
}

std::string aliasElements() {
  const RunResult r = tools::run("nft", {"-j", "list", "set", "inet", "zyt_user", "alias_blocked_v4"});
  json::Value doc;
  if (r.error || json::parseWhole(r.out, doc)) return "";
  for (const auto& item : doc["nftables"]) {
    if (item.contains("set")) return item["set"]["elem"].dump();
  }
  return "";
}

class QuietReapplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    netns_ = true;
    root_.write("/etc/zyt/config.json", aliasBlockConfig("10.0.0.0/8"));
    ASSERT_FALSE(mkdirAll(root_.path("/tmp"), 01777));
    tools_.add("unbound-control", "");
    tools_.add("unbound-checkconf", "");
    tools_.prependToPath();
    setLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    if (netns_) setLogSink(nullptr);
  }

  std::vector<std::string> reapplyLines() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : log_) {
      if (l.find("alias reapply: ") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // An appliance from before the record of the applied policy: a user
  // table is live, so the first re-apply takes the saved policy.
  static void liveTableWithoutRecord() {
    ASSERT_FALSE(tools::run("nft", {"add", "table", "inet", "zyt_user"}).error);
  }
  std::vector<std::string> tempFiles() {
    std::vector<std::string> names;
    (void)readDir(root_.path("/tmp"), names);
    return names;
  }

  bool netns_ = false;
  test::TempRoot root_;
  test::StandIns tools_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(QuietReapplyTest, AnAliasEditReplacesTheLiveTablesCleanly) {
  liveTableWithoutRecord();
  // A NAT table from before is replaced whole (here by none).
  ASSERT_FALSE(tools::run("nft", {"add", "table", "inet", "zyt_nat"}).error);
  reapplyFirewallQuiet();
  const auto first = ruleComments();
  ASSERT_GT(first.count("rule_a"), 0u);
  EXPECT_NE(aliasElements().find("10.0.0.0"), std::string::npos);
  EXPECT_TRUE(tools::run("nft", {"list", "table", "inet", "zyt_nat"}).error);

  // A changed interval element is what a merge into the live table refuses.
  root_.write("/etc/zyt/config.json", aliasBlockConfig("10.0.0.0/7"));
  reapplyFirewallQuiet();
  EXPECT_EQ(ruleComments(), first);
  EXPECT_NE(aliasElements().find("\"len\":7"), std::string::npos) << aliasElements();
  EXPECT_EQ(reapplyLines(), std::vector<std::string>{});
  EXPECT_EQ(tempFiles(), std::vector<std::string>{});
  EXPECT_FALSE(root_.exists("/etc/nftables-zyt-user.conf"));
}

// A rule edit saved but not applied stays out of the kernel when an object
// changes; the object's change is live at once.
TEST_F(QuietReapplyTest, AnObjectEditKeepsTheRulesAsLastApplied) {
  liveTableWithoutRecord();
  reapplyFirewallQuiet();
  ASSERT_GT(ruleComments().count("rule_a"), 0u);

  json::Value doc = test::parseJson(aliasBlockConfig("10.0.0.0/7"));
  json::Value& rules = doc["firewall"]["rules"];
  rules[0]["enabled"] = false;
  json::Value added = rules[0];
  added["id"] = "rule_new";
  added["enabled"] = true;
  rules.push_back(added);
  doc["firewall"]["default_policy"] = {{"input", "drop"}};
  root_.write("/etc/zyt/config.json", doc.dump(2));
  reapplyFirewallQuiet();

  const auto live = ruleComments();
  EXPECT_GT(live.count("rule_a"), 0u);
  EXPECT_EQ(live.count("rule_new"), 0u);
  EXPECT_EQ(tools::run("nft", {"list", "chain", "inet", "zyt_user", "input"}).out.find("policy drop"),
            std::string::npos);
  EXPECT_NE(aliasElements().find("\"len\":7"), std::string::npos) << aliasElements();
  EXPECT_EQ(reapplyLines(), std::vector<std::string>{});
}

// What each road into the re-apply finds decides what it loads: the rules
// as last applied when there is a record, nothing of the saved rules when
// nothing was ever applied (a fresh appliance, a restore onto one, the
// rollback of a first apply), the saved rules only on an appliance whose
// table is live from before the record, and nothing at all from a record it
// cannot read. The saved configuration holds rule_a and a port forward; the
// record, where there is one, holds rule_old.
TEST_F(QuietReapplyTest, EachRoadLoadsThePolicyAsLastApplied) {
  enum class Record { None, Empty, Applied, Unreadable };
  struct Case {
    const char* road;
    Record record;
    bool liveTable;
    const char* loaded;  // the user rule live afterwards, "" for none
    bool nat;            // the saved port forward is live
    bool failure;        // nothing loaded, and said
  };
  const Case cases[] = {
      {"object edit with a record (also SIGHUP and after a restart: the record is on disk)",
       Record::Applied, true, "rule_old", false, false},
      {"nothing ever applied, or a restore onto a fresh appliance", Record::None, false, "",
       false, false},
      {"after the rollback of a first apply", Record::Empty, false, "", false, false},
      {"the rollback of a first apply while some table is live", Record::Empty, true, "", false,
       false},
      {"an appliance from before the record", Record::None, true, "rule_a", true, false},
      {"a record that cannot be read", Record::Unreadable, true, "", false, true},
  };
  json::Value saved = test::parseJson(aliasBlockConfig("10.0.0.0/8"));
  saved["firewall"]["nat"] = {{{"id", "nat_fwd"},
                               {"enabled", true},
                               {"position", 1},
                               {"kind", "dnat"},
                               {"interface", "lo"},
                               {"protocol", "tcp"},
                               {"source", {{"kind", "any"}}},
                               {"destination", {{"kind", "any"}}},
                               {"dest_port", "8000"},
                               {"translated_address", "127.0.0.2"},
                               {"translated_port", "8080"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    (void)tools::run("nft", {"delete", "table", "inet", "zyt_user"});
    (void)tools::run("nft", {"delete", "table", "inet", "zyt_nat"});
    (void)removeFile(root_.path(std::string(kAppliedPolicyFile)));
    root_.write("/etc/zyt/config.json", saved.dump(2));
    if (c.liveTable) liveTableWithoutRecord();
    switch (c.record) {
      case Record::None:
        break;
      case Record::Empty:
        root_.write(std::string(kAppliedPolicyFile), json::marshal(emptyAppliedPolicy()));
        break;
      case Record::Applied: {
        FirewallConfigV2 cfg = readFirewallConfigV2();
        cfg.rules[0].id = "rule_old";
        cfg.nat.clear();
        AppliedPolicy rec;
        takePolicyOf(cfg, rec);
        root_.write(std::string(kAppliedPolicyFile), json::marshal(rec));
        break;
      }
      case Record::Unreadable:
        root_.write(std::string(kAppliedPolicyFile), "{\"rules\": 7}");
        break;
    }
    const Error err = reapplyFirewallQuietChecked();
    EXPECT_EQ(static_cast<bool>(err), c.failure) << err.message();
    EXPECT_EQ(lastQuietReapplyFailure().has_value(), c.failure);
    const auto live = ruleComments();
    for (const char* id : {"rule_a", "rule_old"}) {
      EXPECT_EQ(live.count(id) > 0, std::string(id) == c.loaded) << id;
    }
    if (c.failure) {
      EXPECT_NE(err.message().find("the applied policy could not be read, NOT applying"),
                std::string::npos)
          << err.message();
      EXPECT_TRUE(live.empty()) << "the live table stays as it was";
    } else {
      EXPECT_FALSE(tools::run("nft", {"list", "table", "inet", "zyt_user"}).error) << "loaded";
    }
    const RunResult nat = tools::run("nft", {"list", "table", "inet", "zyt_nat"});
    EXPECT_EQ(!nat.error && nat.out.find("127.0.0.2") != std::string::npos, c.nat) << nat.out;
  }
}

// A recorded rule naming a zone the saved objects lack (a restore, a delete
// while an apply was pending) is left out, and the statistics say so even
// though the saved list no longer holds the rule.
TEST_F(QuietReapplyTest, RecordedRulesItRefusesAreReported) {
  renderReportResetForTest();
  FirewallConfigV2 cfg = readFirewallConfigV2();
  FirewallRuleV2 old = cfg.rules[0];
  old.id = "rule_old";
  old.description = "office only";
  old.source_zones = {"office"};
  cfg.rules = {old};
  AppliedPolicy rec;
  takePolicyOf(cfg, rec);
  root_.write(std::string(kAppliedPolicyFile), json::marshal(rec));

  const Error err = reapplyFirewallQuietChecked();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ruleComments().count("rule_old office only"), 0u);
  // A later render of other rules (a preview of the saved list) keeps it.
  std::string script;
  (void)renderSavedRuleset(readFirewallConfigV2(), script);
  const std::vector<RuleRenderRefusal> got = renderSnapshotRefusals({}, readFirewallConfigV2());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rule_id, "rule_old");
  EXPECT_EQ(got[0].description, "office only");
  EXPECT_EQ(got[0].field, "source zone \"office\"");
  EXPECT_EQ(got[0].severity, "critical");
  EXPECT_EQ(got[0].state, "not_loaded");
}

TEST_F(QuietReapplyTest, ARefusedBatchChangesNothing) {
  liveTableWithoutRecord();
  reapplyFirewallQuiet();
  const auto before = ruleComments();
  ASSERT_GT(before.count("rule_a"), 0u);
  // A NAT table owned by another program cannot be deleted, so the check of
  // the replacing batch fails.
  FILE* owner = ::popen("nft -i >/dev/null 2>&1", "w");
  ASSERT_NE(owner, nullptr);
  std::fputs("add table inet zyt_nat { flags owner; }\n", owner);
  std::fflush(owner);
  ASSERT_TRUE(test::waitUntil([] { return !tools::run("nft", {"list", "table", "inet", "zyt_nat"}).error; }));
  root_.write("/etc/zyt/config.json", aliasBlockConfig("10.0.0.0/7"));
  reapplyFirewallQuiet();
  const auto lines = reapplyLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("alias reapply: rendered nft invalid, NOT applying: exit status 1: "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("Operation not permitted"), std::string::npos);
  EXPECT_EQ(ruleComments(), before);
  EXPECT_NE(aliasElements().find("\"len\":8"), std::string::npos);
  EXPECT_EQ(tempFiles(), std::vector<std::string>{});
  ::pclose(owner);
}

TEST_F(QuietReapplyTest, AStoredSectionThatCannotBeReadLoadsNothing) {
  liveTableWithoutRecord();
  reapplyFirewallQuiet();
  const auto before = ruleComments();
  ASSERT_GT(before.count("rule_a"), 0u);
  const std::string blocks = "/etc/unbound/zyt-fqdn-alias-block.conf";
  const bool hadBlocks = root_.exists(blocks);
  const std::string blockText = hadBlocks ? root_.read(blocks) : "";
  // One value of the wrong type: the defaults would load an open policy.
  root_.write("/etc/zyt/config.json",
              R"({"firewall":{"version":2,"aliases":[{"id":"a1","name":"blocked","entries":7}]}})");
  reapplyFirewallQuiet();
  const auto lines = reapplyLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("alias reapply: the stored firewall section could not be read (json: "
                          "cannot unmarshal number"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(ruleComments(), before);
  EXPECT_NE(aliasElements().find("\"len\":8"), std::string::npos);
  EXPECT_EQ(root_.exists(blocks), hadBlocks);
  if (hadBlocks) {
    EXPECT_EQ(root_.read(blocks), blockText);
  }
  EXPECT_EQ(tempFiles(), std::vector<std::string>{});
}

TEST_F(QuietReapplyTest, WithoutNftNothingRuns) {
  const auto path = test::getEnv("PATH");
  test::setEnv("PATH", tools_.dir());  // the stand-ins only: no nft
  reapplyFirewallQuiet();
  test::setEnv("PATH", path);
  EXPECT_TRUE(tools_.calls("unbound-control").empty());
  EXPECT_TRUE(tools_.calls("unbound-checkconf").empty());
  EXPECT_FALSE(root_.exists("/etc/unbound/zyt-fqdn-alias-block.conf"));
  EXPECT_TRUE(tools::run("nft", {"list", "table", "inet", "zyt_user"}).error);
  std::lock_guard lk(mu_);
  EXPECT_TRUE(log_.empty());
}

TEST_F(QuietReapplyTest, WithoutATemporaryDirectoryNothingIsLoaded) {
  ASSERT_EQ(::rmdir(root_.path("/tmp").c_str()), 0);
  reapplyFirewallQuiet();
  const auto lines = reapplyLines();
  ASSERT_EQ(lines.size(), 1u);
  const RE2 want(" alias reapply: temp file: open " + RE2::QuoteMeta(root_.path("/tmp")) +
                 "/zyt-alias-reapply-[0-9]+\\.nft: no such file or directory\n");
  EXPECT_TRUE(RE2::PartialMatch(lines[0], want)) << lines[0];
  EXPECT_TRUE(tools::run("nft", {"list", "table", "inet", "zyt_user"}).error);
}

TEST_F(QuietReapplyTest, CallersThatPileUpShareOneRunAndRunsNeverOverlap) {
  liveTableWithoutRecord();
  const std::string realNft = lookPath("nft");
  ASSERT_FALSE(realNft.empty());
  const std::string busy = root_.path("/busy");
  // A slow nft that notes when two runs of it overlap.
  const std::string script = "if ! mkdir " + test::shellQuote(busy) + " 2>/dev/null; then\n" +
                             "  echo overlap >> " + test::shellQuote(root_.path("/overlaps")) +
                             "\nfi\nsleep 0.2\n" + test::shellQuote(realNft) +
                             " \"$@\"; rc=$?\nrmdir " + test::shellQuote(busy) +
                             " 2>/dev/null\nexit $rc\n";
  tools_.addScript("nft", script);
  std::thread first(reapplyFirewallQuiet);
  EXPECT_TRUE(test::waitUntil([&] { return !tools_.calls("nft").empty(); }));
  std::vector<std::thread> later;
  for (int i = 0; i < 3; ++i) later.emplace_back(reapplyFirewallQuiet);
  first.join();
  for (auto& t : later) t.join();

  int checks = 0, loads = 0;
  for (const auto& call : tools_.calls("nft")) {
    if (call.size() == 3 && call[0] == "-c") ++checks;
    if (call.size() == 2 && call[0] == "-f") ++loads;
  }
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(loads, 2);
  EXPECT_FALSE(root_.exists("/overlaps"));
  EXPECT_GT(ruleComments().count("rule_a"), 0u);
}

}  // namespace
}  // namespace zyt::firewall
