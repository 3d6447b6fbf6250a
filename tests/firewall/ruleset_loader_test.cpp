// The ruleset loader against the real nft in a private namespace: the check
// judges the batch that is loaded, not a merge into the live tables, and the
// strict read never hands a loading road the open defaults.
#include "firewall/ruleset_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/tools.h"
#include "firewall/alias_block_fixture.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::firewall {
namespace {

class RulesetLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  }

  std::string rendered(const std::string& aliasEntry) {
    root_.write("/etc/zyt/config.json", aliasBlockConfig(aliasEntry));
    FirewallConfigV2 cfg;
    EXPECT_FALSE(readFirewallConfigForLoad(cfg));
    std::string script;
    EXPECT_FALSE(renderSavedRuleset(cfg, script));
    return script;
  }

  test::TempRoot root_;
};

TEST_F(RulesetLoaderTest, AnEditOverlappingALiveElementChecksAsTheReplacementItIs) {
  RulesetFile first;
  ASSERT_FALSE(RulesetFile::createTemp("", "first-*.nft", first));
  const LoadOutcome loaded = checkAndLoad(first, rendered("10.0.0.0/8"), LoadMode::CheckThenLoad);
  ASSERT_TRUE(loaded.ok) << loaded.error.message() << ": " << loaded.output;

  const std::string edited = rendered("10.1.0.0/16");
  // The plain script, as the preview used to check it, merges into the live
  // set and collides with the element there.
  const RunResult plain = tools::run("nft", {"-c", "-f", "-"}, {.combinedOutput = true,
                                                         .stdinData = edited});
  EXPECT_TRUE(plain.error);
  EXPECT_NE(plain.out.find("File exists"), std::string::npos) << plain.out;

  RulesetFile second;
  ASSERT_FALSE(RulesetFile::createTemp("", "second-*.nft", second));
  const std::string path = second.path();
  const LoadOutcome checked = checkAndLoad(second, edited, LoadMode::CheckOnly);
  EXPECT_TRUE(checked.ok) << checked.output;
  std::string text;
  ASSERT_FALSE(readFile(path, text));
  EXPECT_EQ(text, atomicLoadText(edited));
  // Checked only: the live set still holds the old element.
  const RunResult live = tools::run("nft", {"list", "set", "inet", "zyt_user", "alias_blocked_v4"});
  EXPECT_NE(live.out.find("10.0.0.0/8"), std::string::npos) << live.out;
}

// The tables saved for boot stand for a listing while the kernel commits
// nothing to them and the file holds what was written; otherwise nft is
// asked.
TEST_F(RulesetLoaderTest, TheSavedListingStandsForTheTablesUntilTheKernelCommits) {
  RulesetFile file;
  ASSERT_FALSE(RulesetFile::createTemp("", "kept-*.nft", file));
  const LoadOutcome loaded = checkAndLoad(file, rendered("10.0.0.0/8"), LoadMode::CheckThenLoad);
  ASSERT_TRUE(loaded.ok) << loaded.error.message() << ": " << loaded.output;
  const std::string nft = lookPath("nft");
  ASSERT_FALSE(nft.empty());
  const std::string saved = root_.path("/etc/nftables-zyt-user.conf");
  struct Case {
    std::string what;
    std::vector<std::string> commit;  // nft arguments, run before listing
    bool appendToFile;
    bool kept;
  } cases[] = {
      {"nothing changed", {}, false, true},
      {"the file changed", {}, true, false},
      {"another table committed", {"add", "table", "inet", "kept_other"}, false, true},
      {"a rule added", {"add", "rule", "inet", "zyt_user", "input", "tcp", "dport", "2", "drop"},
       false, false},
      {"a set element added", {"add", "element", "inet", "zyt_user", "alias_blocked_v4",
                               "{ 192.0.2.9 }"}, false, false},
  };
  for (const Case& c : cases) {
    const std::string user = tools::run("nft", {"list", "table", "inet", "zyt_user"}).out;
    ASSERT_FALSE(saveLoadedTables(saved)) << c.what;
    const std::vector<TableListing> live = listLoadedTables(ListingForm::Full);
    ASSERT_FALSE(live.front().error) << c.what;
    EXPECT_EQ(live.front().text, user) << c.what;
    EXPECT_EQ(root_.read("/etc/nftables-zyt-user.conf"), joinListings(live)) << c.what;
    if (!c.commit.empty()) {
      RunOptions o;
      o.argv = {nft};
      o.argv.insert(o.argv.end(), c.commit.begin(), c.commit.end());
      o.combinedOutput = true;
      const RunResult r = runProcess(o);
      ASSERT_FALSE(r.error) << c.what << ": " << r.out;
    }
    if (c.appendToFile) root_.write("/etc/nftables-zyt-user.conf", joinListings(live) + "\n");
    // An nft that cannot list shows whether it was asked.
    test::StandIns standIns;
    standIns.add("nft", "", 1, "no listing here");
    standIns.prependToPath();
    const std::vector<TableListing> listed = listLoadedTables(ListingForm::Full);
    ASSERT_EQ(listed.size(), live.size());
    EXPECT_EQ(standIns.calls("nft").empty(), c.kept) << c.what;
    for (size_t i = 0; c.kept && i < live.size(); ++i) {
      EXPECT_EQ(listed[i].table, live[i].table) << c.what;
      EXPECT_EQ(listed[i].text, live[i].text) << c.what;
      EXPECT_EQ(listed[i].error.message(), live[i].error.message()) << c.what;
    }
  }
  // Without a user table nothing is saved, and the error says why.
  ASSERT_FALSE(tools::run("nft", {"delete", "table", "inet", "zyt_user"}).error);
  const Error none = saveLoadedTables(saved);
  EXPECT_TRUE(none.message().starts_with("nft list table: ")) << none.message();
}

TEST_F(RulesetLoaderTest, ARefusedScriptStopsAtTheCheck) {
  RulesetFile file;
  ASSERT_FALSE(RulesetFile::createTemp("", "bad-*.nft", file));
  const LoadOutcome out =
      checkAndLoad(file, "table inet zyt_user {\n chain input { nonsense; }\n}\n",
                   LoadMode::CheckThenLoad);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.failed, LoadOutcome::Stage::Check);
  EXPECT_EQ(out.error.message(), "exit status 1");
  EXPECT_NE(out.output.find("Error:"), std::string::npos) << out.output;
  EXPECT_TRUE(tools::run("nft", {"list", "table", "inet", "zyt_user"}).error);
}

TEST_F(RulesetLoaderTest, TheStrictReadRefusesWhatItCannotRead) {
  struct Case {
    const char* name;
    const char* file;   // nullptr: no configuration file
    bool refused;
    std::string error;  // the start of the error
  };
  const Case cases[] = {
      {"no file", nullptr, true, "open "},
      {"not JSON", "{", true, "unexpected end of JSON input"},
      {"a wrong type", R"({"firewall":{"rules":[{"id":"r","enabled":"yes"}]}})", true,
       "the stored firewall section could not be read (json: cannot unmarshal string"},
      {"no firewall section", R"({"other":1})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file) {
      root_.write("/etc/zyt/config.json", c.file);
    } else {
      root_.write("/etc/zyt/config.json", "{}");
      ASSERT_FALSE(removeFile(root_.path("/etc/zyt/config.json")));
    }
    FirewallConfigV2 cfg;
    const Error err = readFirewallConfigForLoad(cfg);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << err.message();
    EXPECT_TRUE(err.message().starts_with(c.error)) << err.message();
    if (!c.refused) {
      EXPECT_EQ(cfg.default_policy.at("input"), "accept");
    }
  }
}

}  // namespace
}  // namespace zyt::firewall
