#include "firewall/compiler/render_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.h"

namespace zyt::firewall {
namespace {

using Strings = std::vector<std::string>;

constexpr const char* kNoReason =
    "the firewall renderer produced no nftables line for this rule, so nothing in the loaded "
    "ruleset implements it. Check the rule's IP version, addresses and zones; `journalctl -u "
    "zyt-api` names the exact cause.";

class RenderReportTest : public ::testing::Test {
 protected:
  void SetUp() override { renderReportResetForTest(); }
  void TearDown() override { renderReportResetForTest(); }

  static RenderRefusalRecord last(const std::string& id) {
    const RenderReportSnapshot s = renderReportSnapshot();
    const auto it = s.last.find(id);
    return it == s.last.end() ? RenderRefusalRecord{"<absent>", "", {}} : it->second;
  }
};

TEST_F(RenderReportTest, PublishesOnlyWhollyAbsentRulesWithTheirFirstRefusal) {
  RenderReport report;
  report.note("r1", "source", "source \"host\" has no IPv6 address.");
  report.note("r1", Refusal{"destination", "later refusals of the rule do not count."});
  report.note("r2", "interface scope", "rendered in another chain.");
  report.note("", "source", "no rule id");
  publishRenderReport(report.publish({{"r1", {"input", "forward"}}, {"r3", {"forward"}}}));

  const RenderReportSnapshot s = renderReportSnapshot();
  EXPECT_TRUE(s.haveRun);
  ASSERT_EQ(s.last.size(), 2u);
  const RenderRefusalRecord& r1 = s.last.at("r1");
  EXPECT_EQ(r1.field, "source");
  EXPECT_EQ(r1.reason,
            "source \"host\" has no IPv6 address. No line was rendered in any chain it belongs "
            "to (input, forward).");
  EXPECT_EQ(r1.chains, (Strings{"input", "forward"}));
  const RenderRefusalRecord& r3 = s.last.at("r3");
  EXPECT_EQ(r3.field, "rule");
  EXPECT_EQ(r3.reason, kNoReason);
  EXPECT_EQ(r3.chains, Strings{"forward"});
  EXPECT_FALSE(s.last.contains("r2"));
  EXPECT_FALSE(s.last.contains(""));
}

// Each render has its own report: notes of another never reach the one published.
TEST_F(RenderReportTest, NotesOfAnotherRenderAreIgnored) {
  RenderReport before;
  before.note("r1", "source", "before any render");
  RenderReport first;
  publishRenderReport(first.publish({}));
  first.note("r1", "source", "after the render published");
  RenderReport second;
  publishRenderReport(second.publish({{"r1", {"input"}}}));
  EXPECT_EQ(last("r1").field, "rule");
  EXPECT_EQ(last("r1").reason, kNoReason);
}

TEST_F(RenderReportTest, EachRenderStartsAfreshAndReplacesTheLastReport) {
  RenderReport first;
  first.note("r1", "source", "first render.");
  publishRenderReport(first.publish({{"r1", {"input"}}}));
  EXPECT_EQ(last("r1").field, "source");

  // A collection that never published is dropped.
  RenderReport abandoned;
  abandoned.note("r2", "destination", "abandoned.");
  publishRenderReport(RenderReport().publish({{"r2", {"output"}}}));
  EXPECT_EQ(last("r1").field, "<absent>");
  EXPECT_EQ(last("r2").field, "rule");

  // A record whose reason is empty counts as no reason.
  RenderReport empty;
  empty.note("r4", "source", "");
  publishRenderReport(empty.publish({{"r4", {"input"}}}));
  EXPECT_EQ(last("r4").field, "rule");
  EXPECT_EQ(renderReportSnapshot().last.size(), 1u);
}

// The loaded report follows the load that stands: an apply whose rollback
// fires gives back the report of the tables its rollback file holds, a
// confirmed one keeps its own, and other renders never touch it.
TEST_F(RenderReportTest, TheLoadedReportIsThatOfTheLoadThatStood) {
  enum Step { Quiet, Undoable, Confirmed, RolledBack, Preview };
  const struct {
    const char* name;
    std::vector<Step> steps;  // each load or render refuses a rule of its own
    std::string loaded;       // the rule id of the loaded report, "" for none
  } cases[] = {
      {"a quiet re-apply", {Quiet}, "0"},
      {"an apply confirmed", {Quiet, Undoable, Confirmed}, "1"},
      {"an apply rolled back", {Quiet, Undoable, RolledBack}, "0"},
      {"the first apply rolled back", {Undoable, RolledBack}, ""},
      {"a preview while the apply is unsettled", {Quiet, Undoable, Preview, RolledBack}, "0"},
      {"a quiet re-apply while the apply is unsettled", {Quiet, Undoable, Quiet, RolledBack},
       "0"},
      {"an apply over an unsettled one, rolled back", {Quiet, Undoable, Undoable, RolledBack},
       "1"},
      {"settled twice", {Quiet, Undoable, Confirmed, RolledBack}, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renderReportResetForTest();
    EXPECT_FALSE(renderReportSnapshot().haveRun);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const RefusalRecords own = RenderReport().publish({{std::to_string(i), {"input"}}});
      switch (c.steps[i]) {
        case Quiet: publishLoadedRenderReport(own); break;
        case Undoable: publishUndoableLoadedRenderReport(own); break;
        case Confirmed: settleLoadedRenderReport(false); break;
        case RolledBack: settleLoadedRenderReport(true); break;
        case Preview: publishRenderReport(own); break;
      }
    }
    Strings loaded;
    for (const auto& [id, record] : renderReportSnapshot().loaded) loaded.push_back(id);
    EXPECT_EQ(loaded, c.loaded.empty() ? Strings{} : Strings{c.loaded});
  }
}

FirewallRuleV2 rule(const std::string& id, const std::string& action, bool enabled = true) {
  FirewallRuleV2 r;
  r.id = id;
  r.action = action;
  r.enabled = enabled;
  r.description = id == "r2" ? "" : "rule " + id;
  return r;
}

TEST_F(RenderReportTest, SnapshotRefusals) {
  FirewallConfigV2 cfg;
  cfg.rules = std::vector<FirewallRuleV2>{
      rule("r5", "pass"),          // rendered: not in the report
      rule("r2", "pass"),          // warning, no description
      rule("r3", "block", false),  // disabled
      rule("r4", "reject"),        // already reported
      rule("r1", "block"),         // critical
      rule("r6", "reject"),        // critical
  };
  EXPECT_TRUE(renderSnapshotRefusals({}, cfg).empty()) << "no render has run";

  RenderReport report;
  report.note("r1", "destination", "destination is gone.");
  publishRenderReport(report.publish({{"r1", {"forward"}},
                                      {"r2", {"input"}},
                                      {"r3", {"input"}},
                                      {"r4", {"input"}},
                                      {"r6", {"input", "output"}},
                                      {"deleted", {"input"}}}));

  const std::vector<RuleRenderRefusal> got = renderSnapshotRefusals({"r4"}, cfg);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].rule_id, "r2");
  EXPECT_EQ(got[0].severity, "warning");
  EXPECT_EQ(got[1].rule_id, "r1");
  EXPECT_EQ(got[2].rule_id, "r6");
  EXPECT_EQ(got[2].severity, "critical");
  EXPECT_EQ(json::marshal(got[0]), std::string(R"({"rule_id":"r2","field":"rule","reason":")") +
                                       kNoReason +
                                       R"(","state":"not_loaded","severity":"warning"})");
  EXPECT_EQ(json::marshal(got[1]),
            R"({"rule_id":"r1","description":"rule r1","field":"destination","reason":)"
            R"("destination is gone. No line was rendered in any chain it belongs to )"
            R"((forward).","state":"not_loaded","severity":"critical"})");

  EXPECT_TRUE(renderSnapshotRefusals({"r1", "r2", "r4", "r6"}, cfg).empty());
}

// The ruleset last loaded may hold rules the saved list no longer has: its
// refusals are listed after those of the saved rules, with what the loaded
// rule was, and a later render of other rules does not hide them.
TEST_F(RenderReportTest, RefusalsOfTheLoadedRulesetOutliveOtherRenders) {
  FirewallConfigV2 cfg;
  cfg.rules = std::vector<FirewallRuleV2>{rule("r1", "pass"), rule("r2", "pass")};
  RenderReport loaded;
  loaded.note("gone", "source zone \"office\"", "zone \"office\" does not exist.");
  loaded.note("r2", "reply_to", "no gateway.");
  RefusalRecords records = loaded.publish({{"gone", {"forward"}}, {"r2", {"input"}}});
  FirewallRuleV2 gone = rule("gone", "block");
  describeRefusals(records, {gone, rule("r2", "pass")});
  publishLoadedRenderReport(records);
  RenderReport last;
  publishRenderReport(last.publish({{"r1", {"input"}}}));

  const std::vector<RuleRenderRefusal> got = renderSnapshotRefusals({}, cfg);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].rule_id, "r1");
  EXPECT_EQ(got[1].rule_id, "gone");
  EXPECT_EQ(got[1].description, "rule gone");
  EXPECT_EQ(got[1].severity, "critical");
  EXPECT_EQ(got[1].field, "source zone \"office\"");
  EXPECT_EQ(got[2].rule_id, "r2");
  EXPECT_EQ(got[2].severity, "warning");
  EXPECT_EQ(renderSnapshotRefusals({"gone", "r2"}, cfg).size(), 1u);
}

TEST(RuleRenderRefusalRecord, KeysInOrderWithTheirOmitRules) {
  RuleRenderRefusal r{.rule_id = "r9",
                      .description = "a<b",
                      .field = "interface scope",
                      .reason = "why",
                      .state = "partial",
                      .headline = "Only partly loaded",
                      .severity = "advisory",
                      .partial = true};
  EXPECT_EQ(json::marshal(r),
            R"({"rule_id":"r9","description":"a\u003cb","field":"interface scope","reason":"why",)"
            R"("state":"partial","headline":"Only partly loaded","severity":"advisory",)"
            R"("partial":true})");
  RuleRenderRefusal back;
  ASSERT_FALSE(json::unmarshal(json::marshal(r), back));
  EXPECT_EQ(back.headline, "Only partly loaded");
  EXPECT_TRUE(back.partial);
  EXPECT_EQ(json::marshal(RuleRenderRefusal{}),
            R"({"rule_id":"","field":"","reason":"","state":"","severity":""})");
}

TEST(RuleRenderRefusalRecord, Severity) {
  EXPECT_EQ(refusalSeverity(rule("a", "block")), "critical");
  EXPECT_EQ(refusalSeverity(rule("a", "reject")), "critical");
  EXPECT_EQ(refusalSeverity(rule("a", "pass")), "warning");
  EXPECT_EQ(refusalSeverity(rule("a", "web_server_protect")), "warning");
  EXPECT_EQ(refusalSeverity(rule("a", "")), "warning");
}

}  // namespace
}  // namespace zyt::firewall
