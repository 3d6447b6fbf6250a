#include "objects/fqdn_blocks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "platform/json_value.h"
#include "platform/log.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::objects {
namespace {

constexpr const char* kBlockFile = "/etc/unbound/zyt-fqdn-alias-block.conf";
constexpr const char* kRealCheckconf = "/usr/sbin/unbound-checkconf";
const std::string kHeader =
    "# Managed by zyt-api \xe2\x80\x94 FQDN-alias BLOCK rules -> domain "
    "blocks.\n"
    "# Do not edit by hand; regenerated on every firewall apply.\n"
    "server:\n";

firewall::FirewallConfigV2 config(const std::string& text) {
  firewall::FirewallConfigV2 cfg;
  if (Error e = json::unmarshal(text, cfg)) ADD_FAILURE() << e.message() << "\n" << text;
  return cfg;
}

// One enabled block rule towards the FQDN alias "web" with these entries.
firewall::FirewallConfigV2 blocking(const std::vector<std::string>& entries) {
  json::Value doc = {{"rules",
                      {{{"id", "r1"},
                        {"enabled", true},
                        {"action", "block"},
                        {"destination", {{"kind", "alias"}, {"name", "web"}}}}}},
                     {"aliases", {{{"name", "web"}, {"type", "fqdn"}, {"entries", entries}}}}};
  return config(doc.dump());
}

std::string blockText(const std::vector<std::string>& names) {
  std::string text = kHeader;
  for (const auto& n : names) text += "    local-zone: \"" + n + "\" always_nxdomain\n";
  return text;
}

TEST(CollectFqdnBlockDomains, Table) {
  const std::string webAlias =
      R"({"name": "web", "type": "fqdn", "entries": [" Example.COM ", "", "  "]})";
  // Keys given after the defaults override them.
  const auto rule = [](const std::string& fields) {
    return R"({"id": "r", "enabled": true, "action": "block", )" + fields + "}";
  };
  const std::string toWeb = R"("destination": {"kind": "alias", "name": "web"})";
  const struct {
    const char* name;
    std::vector<std::string> rules;
    std::vector<std::string> aliases;
    std::set<std::string> want;
  } cases[] = {
      {"block rule towards the alias", {rule(toWeb)}, {webAlias}, {"example.com"}},
      {"reject rule from the alias",
       {rule(R"("action": "reject", "source": {"kind": "alias", "name": "web"})")},
       {webAlias},
       {"example.com"}},
      {"inverted match still counts",
       {rule(toWeb + R"(, "invert_destination": true)")},
       {webAlias},
       {"example.com"}},
      {"disabled rule", {rule(toWeb + R"(, "enabled": false)")}, {webAlias}, {}},
      {"pass rule", {rule(toWeb + R"(, "action": "pass")")}, {webAlias}, {}},
      {"action compared exactly", {rule(toWeb + R"(, "action": "Block")")}, {webAlias}, {}},
      {"only excluded",
       {rule(R"("exclude_destination": {"kind": "alias", "name": "web"})")},
       {webAlias},
       {}},
      {"host alias",
       {rule(toWeb)},
       {R"({"name": "web", "type": "host", "entries": ["example.com"]})"},
       {}},
      {"unknown alias", {rule(toWeb)}, {}, {}},
      {"kind compared exactly",
       {rule(R"("destination": {"kind": "Alias", "name": "web"})")},
       {webAlias},
       {}},
      {"of two aliases with one name the later wins",
       {rule(toWeb)},
       {webAlias, R"({"name": "web", "type": "host", "entries": ["x.example"]})"},
       {}},
      {"both endpoints and rules add up",
       {rule(toWeb + R"(, "source": {"kind": "alias", "name": "cdn"})"),
        rule(R"("action": "reject", "destination": {"kind": "alias", "name": "cdn"})")},
       {webAlias, R"({"name": "cdn", "type": "fqdn", "entries": ["cdn.example", "example.com"]})"},
       {"cdn.example", "example.com"}},
      {"the update-service domain and names below it",
       {rule(toWeb)},
       {R"({"name": "web", "type": "fqdn", "entries": ["updates.zyt-os.example",
           " CDN.Updates.ZYT-OS.example ", "evilupdates.zyt-os.example",
           "updates.zyt-os.example.evil", "zyt-os.example"]})"},
       {"evilupdates.zyt-os.example", "updates.zyt-os.example.evil", "zyt-os.example"}},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"rules": [)" + text::join(c.rules, ",") + R"(], "aliases": [)" +
                             text::join(c.aliases, ",") + "]}";
    EXPECT_EQ(collectFqdnBlockDomainsForTest(config(text)), c.want) << c.name;
  }
}

// The block file in a temporary root, the resolver's control tool recorded,
// and its checker the real one judging a main configuration that includes
// the block file.
class FqdnBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = root.path("/etc/unbound");
    root.write("/etc/unbound/unbound.conf",
               "server:\n    chroot: \"\"\n    username: \"\"\n"
               "    directory: \"" +
                   dir +
                   "\"\n"
                   "include: \"" +
                   root.path(kBlockFile) + "\"\n");
    stand.add("unbound-control", "ok\n");
    checkconf("");
    stand.prependToPath();
    setLogSink(
        [this](std::string_view line) { logs.emplace_back(line.substr(20, line.size() - 21)); });
  }
  void TearDown() override { setLogSink(nullptr); }

  // `before` runs ahead of the real checker.
  void checkconf(const std::string& before) {
    stand.addScript("unbound-checkconf",
                    before + kRealCheckconf + " " +
                        test::shellQuote(root.path("/etc/unbound/unbound.conf")) + "\nrc=$?\n" +
                        after_ + "exit $rc\n");
  }
  std::vector<std::vector<std::string>> control() const { return stand.calls("unbound-control"); }
  std::string file() const { return root.read(kBlockFile); }
  std::vector<std::string> takeLogs() { return std::exchange(logs, {}); }

  test::TempRoot root;
  test::StandIns stand;
  std::vector<std::string> logs;
  std::string after_;
};

using Calls = std::vector<std::vector<std::string>>;

TEST_F(FqdnBlocksTest, ReadsTheNamesOfTheCurrentFile) {
  EXPECT_EQ(readFqdnBlockedDomains(), std::vector<std::string>{});  // no file
  root.write(kBlockFile, kHeader +
                             "    local-zone: \"a.example\" always_nxdomain\n"
                             "local-zone: \"B.Example\" always_nxdomain\r\n"
                             "\t local-zone:\"c.example\"\n"
                             "    local-zone: d.example always_nxdomain\n"
                             "    local-zone: \"e.example always_nxdomain\n"
                             "    # local-zone: \"f.example\" always_nxdomain\n"
                             "    local-data: \"g.example A 192.0.2.1\"\n"
                             "    local-zone: \"\" always_nxdomain\n"
                             "    local-zone: \"h\\\"x.example\" always_nxdomain\n");
  EXPECT_EQ(readFqdnBlockedDomains(),
            (std::vector<std::string>{"a.example", "B.Example", "c.example", "", "h\\"}));
}

TEST_F(FqdnBlocksTest, WritesChecksReloadsAndFlushesWhatIsNoLongerBlocked) {
  applyFqdnAliasDnsBlocks(blocking({"old.example", "Keep.Example"}));
  EXPECT_EQ(file(), blockText({"keep.example", "old.example"}));
  EXPECT_EQ(control(), (Calls{{"reload"}}));

  applyFqdnAliasDnsBlocks(blocking({"keep.example", " new.example", "x-1.sub.new.example"}));
  EXPECT_EQ(file(), blockText({"keep.example", "new.example", "x-1.sub.new.example"}));
  EXPECT_EQ(control(), (Calls{{"reload"}, {"reload"}, {"flush_zone", "old.example"}}));
  EXPECT_EQ(stand.calls("unbound-checkconf"), (Calls{{}, {}}));  // no arguments
  EXPECT_EQ(takeLogs(), (std::vector<std::string>{
                            "fqdn-alias dns block: blocked 2 domain(s) by name from FQDN aliases",
                            "fqdn-alias dns block: blocked 3 domain(s) by name from FQDN "
                            "aliases"}));
  struct stat st;
  ASSERT_EQ(::stat(root.path(kBlockFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(root.exists(std::string(kBlockFile) + ".tmp"));
}

TEST_F(FqdnBlocksTest, NothingBlockedEmptiesTheFileAndFlushesEveryPreviousName) {
  root.write(kBlockFile, blockText({"b.example", "a.example"}));
  for (int call = 0; call < 2; ++call) {
    applyFqdnAliasDnsBlocks(config(R"({"rules": [], "aliases": []})"));
    EXPECT_EQ(file(), "server:\n");
  }
  EXPECT_EQ(control(), (Calls{{"reload"},
                              {"flush_zone", "b.example"},
                              {"flush_zone", "a.example"},
                              {"reload"}}));  // the second call had nothing left to flush
  EXPECT_EQ(stand.calls("unbound-checkconf"), Calls{});
  EXPECT_EQ(takeLogs(), std::vector<std::string>{});
}

TEST_F(FqdnBlocksTest, AConfigurationTheCheckerRejectsIsReverted) {
  root.write(kBlockFile, blockText({"old.example"}));
  // Consecutive dots pass the name check but not the resolver's parser.
  applyFqdnAliasDnsBlocks(blocking({"good.example", "a..example.com"}));
  EXPECT_EQ(file(), "server:\n");
  EXPECT_EQ(control(), (Calls{{"reload"}}));  // nothing flushed
  const auto lines = takeLogs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("fqdn-alias dns block: invalid unbound "
                           "config, reverting: exit status 1: "))
      << lines[0];
  EXPECT_NE(lines[0].find("error: cannot parse name a..example.com"), std::string::npos)
      << lines[0];
}

TEST_F(FqdnBlocksTest, NamesThatCouldBreakTheFileOrAnArgumentAreSkipped) {
  root.write(kBlockFile, kHeader +
                             "    local-zone: \"-rf.example\" always_nxdomain\n"
                             "    local-zone: \"Old.Example\" always_nxdomain\n");
  applyFqdnAliasDnsBlocks(blocking({
      "ok.example",
      "evil\".example",
      "a.example\" always_transparent\n    local-zone: \"b.example",
      "back\\slash.example",
      "-rf.example",
      "under_score.example",
  }));
  EXPECT_EQ(file(), blockText({"ok.example"}));
  EXPECT_EQ(control(), (Calls{{"reload"}, {"flush_zone", "Old.Example"}}));
  EXPECT_EQ(takeLogs(),
            (std::vector<std::string>{
                R"(fqdn-alias dns block: skipping "-rf.example": not a valid domain name)",
                R"(fqdn-alias dns block: skipping "a.example\" always_transparent\n    )"
                R"(local-zone: \"b.example": not a valid domain name)",
                R"(fqdn-alias dns block: skipping "back\\slash.example": not a valid domain name)",
                R"(fqdn-alias dns block: skipping "evil\".example": not a valid domain name)",
                R"(fqdn-alias dns block: skipping "under_score.example": not a valid domain name)",
                "fqdn-alias dns block: blocked 1 domain(s) by name from FQDN aliases",
                R"(fqdn-alias dns block: not flushing "-rf.example": not a valid domain name)",
            }));

  // Nothing valid left: the empty form.
  applyFqdnAliasDnsBlocks(blocking({"-x.example"}));
  EXPECT_EQ(file(), "server:\n");
}

TEST_F(FqdnBlocksTest, WhenTheCheckerRefusesEvenTheEmptyFormThePreviousListStays) {
  // The main configuration is broken on its own: nothing written here can pass.
  root.write("/etc/unbound/unbound.conf", "server:\n    no-such-option: yes\n");
  root.write(kBlockFile, blockText({"old.example"}));
  applyFqdnAliasDnsBlocks(blocking({"new.example"}));
  EXPECT_EQ(file(), blockText({"old.example"}));
  EXPECT_EQ(control(), Calls{});  // a resolver reloaded on a refused file would stop
  EXPECT_EQ(stand.calls("unbound-checkconf").size(), 2u);  // the list, then the empty form
  const auto lines = takeLogs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "fqdn-alias dns block: invalid unbound config, reverting: exit status 1: "))
      << lines[0];
  EXPECT_FALSE(root.exists(std::string(kBlockFile) + ".tmp"));
}

TEST_F(FqdnBlocksTest, WriteAndRenameFailuresLeaveTheResolverAlone) {
  const std::string path = root.path(kBlockFile);
  const std::string tmp = path + ".tmp";
  const std::string tmpSys = std::string(kBlockFile) + ".tmp";
  const struct {
    const char* name;
    std::string blocker;  // a directory in the way, with one file in it
    std::string log;
    bool tmpLeft;
  } cases[] = {
      {"the temporary file cannot be written", tmpSys,
       "fqdn-alias dns block: write: open " + tmp + ": is a directory", true},
      {"the block file cannot be replaced", kBlockFile,
       "fqdn-alias dns block: rename: rename " + tmp + " " + path + ": is a directory", false},
  };
  for (const auto& c : cases) {
    root.write(c.blocker + "/keep", "x");
    applyFqdnAliasDnsBlocks(blocking({"a.example"}));
    EXPECT_EQ(takeLogs(), std::vector<std::string>{c.log}) << c.name;
    EXPECT_EQ(root.exists(tmpSys), c.tmpLeft) << c.name;
    EXPECT_EQ(root.read(c.blocker + "/keep"), "x") << c.name;
    EXPECT_EQ(control(), Calls{}) << c.name;
    EXPECT_EQ(stand.calls("unbound-checkconf"), Calls{}) << c.name;
    std::filesystem::remove_all(root.path(c.blocker));
  }
}

TEST_F(FqdnBlocksTest, AFailedReloadIsLoggedAndTheFlushStillRuns) {
  root.write(kBlockFile, blockText({"old.example"}));
  stand.add("unbound-control", "", 1,
            "error: connect: No such file or directory for /run/unbound.ctl\n");
  applyFqdnAliasDnsBlocks(blocking({"new.example"}));
  EXPECT_EQ(file(), blockText({"new.example"}));
  EXPECT_EQ(control(), (Calls{{"reload"}, {"flush_zone", "old.example"}}));
  EXPECT_EQ(takeLogs(),
            (std::vector<std::string>{"fqdn-alias dns block: unbound reload: exit status "
                                      "1: error: connect: "
                                      "No such file or directory for /run/unbound.ctl",
                                      "fqdn-alias dns block: unbound-control flush_zone old.example: "
                                      "exit status 1: error: connect: "
                                      "No such file or directory for /run/unbound.ctl"}));
}

TEST_F(FqdnBlocksTest, CallsRunOneAfterAnother) {
  // The checker notes when another check is still running.
  const std::string busy = test::shellQuote(root.path("/busy"));
  const std::string overlaps = test::shellQuote(root.path("/overlaps"));
  after_ = "rmdir " + busy + "\n";
  checkconf("mkdir " + busy + " 2>/dev/null || echo overlap >> " + overlaps + "\nsleep 0.05\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2; ++i) {
        applyFqdnAliasDnsBlocks(blocking({"t" + std::to_string(t) + ".example"}));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(root.exists("/overlaps"));
  EXPECT_EQ(stand.calls("unbound-checkconf").size(), 8u);
  for (const auto& l : takeLogs()) {
    EXPECT_TRUE(l.starts_with("fqdn-alias dns block: blocked 1 domain(s)")) << l;
  }
}

}  // namespace
}  // namespace zyt::objects
