#include "diagnostics/kernel_stats.h"

#include <gtest/gtest.h>

#include "support/stand_ins.h"

namespace zyt::diagnostics {
namespace {

// One chain's listing as nft -j writes it, around the rule objects given.
std::string listing(const std::string& rules) {
  return R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},)"
         R"( {"chain": {"family": "inet", "table": "zyt_user", "name": "input", "handle": 1}})" +
         (rules.empty() ? "" : ", " + rules) + "]}\n";
}

std::string ruleObject(const std::string& chain, const std::string& rest) {
  return R"({"rule": {"family": "inet", "table": "zyt_user", "chain": ")" + chain + R"(")" +
         (rest.empty() ? "" : ", " + rest) + "}}";
}

TEST(CollectKernelRuleStats, LinesCommentsAndCounters) {
  const std::string counter = R"({"counter": {"packets": 12, "bytes": 3400}})";
  const std::vector<std::string> docs = {
      listing(ruleObject("input", R"("comment": "rule_1 allow ssh", "expr": [)" + counter +
                                      R"(, {"accept": null}])") +
              ", " +
              ruleObject("input", R"("comment": "zyt-exclude-dst rule_7", "expr": [)" + counter +
                                      "]") +
              ", " + ruleObject("input", R"("expr": [{"accept": null}])") + ", " +
              // The last of two counters counts; a named counter is no count.
              ruleObject("input",
                         R"("comment": "rule_2", "expr": [{"counter": {"packets": 1, "bytes": 2}},)"
                         R"( {"counter": {"packets": 18446744073709551615,)"
                         R"( "bytes": 9007199254740993}}, {"counter": "named"}])") +
              ", " +
              // Does not decode as a rule: skipped.
              ruleObject("input", R"("comment": 7, "expr": [])") + ", " +
              R"({"set": {"name": "alias_x_v4"}})"),
      listing(ruleObject("forward", R"("comment": "rule_1", "expr": [{"counter": "named"}])") +
              ", " + ruleObject("forward", R"("comment": "zyt-ct-est-fwd")")),
  };
  const KernelRuleStats got = collectKernelRuleStats(docs);
  ASSERT_FALSE(got.error) << got.error.message();
  const std::vector<RuleStat> want = {
      {.RuleID = "rule_1", .RuleComment = "rule_1 allow ssh", .Packets = 12, .Bytes = 3400,
       .Chain = "input"},
      {.RuleComment = "zyt-exclude-dst rule_7", .Packets = 12, .Bytes = 3400, .Chain = "input",
       .Exclusion = "destination", .ExclusionRuleID = "rule_7"},
      {.Chain = "input"},
      {.RuleID = "rule_2", .RuleComment = "rule_2", .Packets = 18446744073709551615u,
       .Bytes = 9007199254740993u, .Chain = "input"},
      {.RuleID = "rule_1", .RuleComment = "rule_1", .Chain = "forward"},
      {.RuleID = "zyt-ct-est-fwd", .RuleComment = "zyt-ct-est-fwd", .Chain = "forward"},
  };
  EXPECT_EQ(got.stats, want);
  EXPECT_EQ(got.liveIds, (std::set<std::string>{"rule_1", "rule_2", "zyt-ct-est-fwd"}));
  EXPECT_EQ(got.liveChains, (LoadedChains{{"rule_1", {"input", "forward"}},
                                          {"rule_2", {"input"}},
                                          {"zyt-ct-est-fwd", {"forward"}}}));
  EXPECT_FALSE(got.liveIds.contains("rule_7")) << "a guard makes its rule live";

  EXPECT_EQ(json::marshal(got.stats[1]),
            R"({"rule_comment":"zyt-exclude-dst rule_7","packets":12,"bytes":3400,)"
            R"("chain":"input","exclusion":"destination","exclusion_rule_id":"rule_7"})");
  EXPECT_EQ(json::marshal(got.stats[2]), R"({"packets":0,"bytes":0,"chain":"input"})");
  EXPECT_EQ(json::marshal(got.stats[3]),
            R"({"rule_id":"rule_2","rule_comment":"rule_2","packets":18446744073709551615,)"
            R"("bytes":9007199254740993,"chain":"input"})");
}

TEST(CollectKernelRuleStats, ADocumentThatIsNoListingEndsEverything) {
  for (const std::string& bad : {std::string("Error: No such file"), std::string("[1]"),
                                std::string(R"({"nftables": [1]})"), std::string("")}) {
    SCOPED_TRACE(bad);
    const KernelRuleStats got = collectKernelRuleStats({listing(ruleObject("input", "")), bad});
    EXPECT_TRUE(got.error);
    EXPECT_TRUE(got.stats.empty());
    EXPECT_TRUE(got.liveIds.empty());
  }
  const KernelRuleStats got = collectKernelRuleStats({"Error: No such file"});
  EXPECT_TRUE(got.error.message().starts_with("invalid character 'E'")) << got.error.message();
}

TEST(ListUserChainsJSON, EachChainAndTheLastError) {
  test::StandIns stand;
  stand.addScript("nft",
                  "case \"$6\" in forward) echo 'Error: No such file or directory' >&2; exit 1;;"
                  " esac\necho \"{\\\"nftables\\\": [\\\"$6\\\"]}\"\n");
  stand.prependToPath();
  const UserChainListing got = listUserChainsJSON();
  ASSERT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(got.documents, (std::vector<std::string>{"{\"nftables\": [\"input\"]}\n",
                                                     "{\"nftables\": [\"output\"]}\n"}));
  const std::vector<std::vector<std::string>> calls = stand.calls("nft");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"-j", "list", "chain", "inet", "zyt_user",
                                                "forward"}));

  stand.add("nft", "", 1, "Error: No such file or directory\n");
  const UserChainListing none = vpnRulePacketSource();
  EXPECT_TRUE(none.documents.empty());
  EXPECT_EQ(none.error.message(), "exit status 1");
}

}  // namespace
}  // namespace zyt::diagnostics
