// The ruleset loader against the real nft in a private namespace: the check
// judges the batch that is loaded, not a merge into the live tables, and the
// strict read never hands a loading road the open defaults.
#include "firewall/ruleset_loader.h"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/json.h"
#include "platform/json_value.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/tools.h"
#include "firewall/alias_block_fixture.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace zyt::firewall {
namespace {

// The blocking configuration with more sets than the loader lists alone:
// a user group's, whose elements time out; port sets one of whose names
// begins the other's; and an alias of 600 hosts, which nft prints over
// many lines.
std::string manySetsConfig() {
  json::Value doc;
  EXPECT_FALSE(json::parseWhole(aliasBlockConfig("10.0.0.0/8"), doc));
  json::Value& fw = doc["firewall"];
  json::Value groupRule = fw["rules"][0];
  groupRule["id"] = "rule_staff";
  groupRule["position"] = 2;
  groupRule["source"] = {{"kind", "any"}};
  groupRule["user_groups"] = {"staff"};
  fw["rules"].push_back(groupRule);
  const auto alias = [&](const std::string& name, const std::string& type, json::Value entries) {
    fw["aliases"].push_back({{"id", "id_" + name}, {"name", name}, {"type", type}, {"entries", entries}});
  };
  alias("web", "port", {"80", "443"});
  alias("web_alt", "port", {"8080-8090"});
  json::Value hosts = json::Value::array();
  for (int i = 0; i < 600; ++i) hosts.push_back(fmt::format("10.9.{}.{}", i / 100, 1 + 2 * (i % 100)));
  alias("many", "host", hosts);
  for (size_t i = 0; i < kSplicedSetsLimit; ++i) {
    alias(fmt::format("net{}", i), "network", {fmt::format("172.{}.0.0/16", 16 + i)});
  }
  return doc.dump(2);
}

class RulesetLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  }

  std::string rendered(const std::string& aliasEntry) { return renderedFrom(aliasBlockConfig(aliasEntry)); }

  std::string renderedFrom(const std::string& config) {
    root_.write("/etc/zyt/config.json", config);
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
// nothing to them and the file holds what was written; when only some sets'
// elements changed, nft lists those sets alone, and the sets whose elements
// time out every time; otherwise it lists the tables. Whichever road, the
// listing is nft's listing of the tables now, but for the counters: those of
// a kept listing are as they were when it was saved (no packet moves them
// here).
TEST_F(RulesetLoaderTest, TheSavedListingStandsForTheTablesUntilTheKernelCommits) {
  RulesetFile file;
  ASSERT_FALSE(RulesetFile::createTemp("", "kept-*.nft", file));
  const LoadOutcome loaded = checkAndLoad(file, renderedFrom(manySetsConfig()), LoadMode::CheckThenLoad);
  ASSERT_TRUE(loaded.ok) << loaded.error.message() << ": " << loaded.output;
  const std::string nft = lookPath("nft");
  ASSERT_FALSE(nft.empty());
  const std::string saved = root_.path("/etc/nftables-zyt-user.conf");
  const auto run = [&nft](const std::vector<std::string>& args) {
    RunOptions o;
    o.argv = {nft};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.combinedOutput = true;
    return runProcess(o);
  };
  // What an element has left to live moves by itself.
  const auto settled = [](std::string text) {
    RE2::GlobalReplace(&text, " expires [0-9a-z]+", "");
    return text;
  };
  // Every named set of the rendered tables, each with an element of its type.
  struct Set {
    std::string table, name, element;
    bool timed = false;  // its elements time out
  };
  std::vector<Set> sets;
  for (const std::string_view table : kLoadedTables) {
    const RunResult listed = run({"-t", "list", "table", "inet", std::string(table)});
    std::string name;
    for (const std::string& line : text::split(listed.out, "\n")) {
      const std::vector<std::string> f = text::fields(line);
      if (f.size() == 3 && (f[0] == "set" || f[0] == "map") && f[2] == "{") name = f[1];
      if (f.size() >= 2 && f[0] == "type" && !name.empty()) {
        std::string type = f[1];
        if (type.ends_with(";")) type.pop_back();
        const std::string element = type == "ipv4_addr" ? "192.0.2.77"
                                    : type == "ipv6_addr" ? "2001:db8::77"
                                    : type == "inet_service" ? "7777"
                                                              : "";
        ASSERT_FALSE(element.empty()) << "no sample element of type " << type << " for " << name;
        sets.push_back({std::string(table), name, element});
      }
      if (f.size() >= 2 && f[0] == "flags" && !name.empty() && sets.back().name == name) {
        sets.back().timed = line.find("timeout") != std::string::npos || line.find("dynamic") != std::string::npos;
      }
      if (f.size() == 1 && f[0] == "}") name.clear();
    }
  }
  std::vector<const Set*> timed;
  for (const Set& s : sets) {
    if (s.timed) timed.push_back(&s);
  }
  ASSERT_GT(sets.size(), kSplicedSetsLimit);
  ASSERT_FALSE(timed.empty());
  const Set& plain = *std::find_if(sets.begin(), sets.end(), [](const Set& s) { return !s.timed; });
  const auto element = [](const std::string& verb, const Set& s) {
    return std::vector<std::string>{verb, "element", "inet", s.table, s.name, "{ " + s.element + " }"};
  };
  const auto addElement = [&](const Set& s) { return element("add", s); };
  const auto deleteElement = [&](const Set& s) { return element("delete", s); };
  enum Road { Kept, Sets, Tables };
  struct Case {
    std::string what;
    std::vector<std::vector<std::string>> commits;  // nft arguments, run before listing
    bool appendToFile = false;
    Road road = Kept;
    std::vector<const Set*> changed = {};  // on the sets' road, those whose elements changed
    std::vector<std::string> before = {};  // nft arguments, run before saving
    std::string lapses = {};               // an element that times out after saving
  };
  std::vector<Case> cases = {
      {"nothing changed", {}},
      {"the file changed", {}, true, Tables},
      {"another table committed", {{"add", "table", "inet", "kept_other"}}},
      {"a rule added", {{"add", "rule", "inet", "zyt_user", "input", "tcp", "dport", "2", "drop"}}, false,
       Tables},
  };
  // Elements added to `changed`, then taken from them again.
  const auto addAndTake = [&](const std::string& added, const std::string& taken,
                              const std::vector<const Set*>& changed) {
    Case add{added, {}, false, Sets, changed};
    Case take{taken, {}, false, Sets, changed};
    for (const Set* s : changed) {
      add.commits.push_back(addElement(*s));
      take.commits.push_back(deleteElement(*s));
    }
    cases.push_back(std::move(add));
    cases.push_back(std::move(take));
  };
  std::vector<const Set*> every;
  for (const Set& s : sets) {
    addAndTake("an element added to " + s.name, "an element taken from " + s.name, {&s});
    every.push_back(&s);
  }
  addAndTake("an element added to every set", "an element taken from every set", every);
  // As many sets listed again as are listed alone, and one more.
  for (const size_t extra : {0, 1}) {
    const size_t n = kSplicedSetsLimit - timed.size() + extra;
    std::vector<const Set*> some;
    for (const Set& s : sets) {
      if (!s.timed && some.size() < n) some.push_back(&s);
    }
    addAndTake(fmt::format("elements added to {} sets", n), fmt::format("elements taken from {} sets", n), some);
  }
  Case elementAndRule{"an element and a rule", {addElement(plain)}, false, Tables};
  elementAndRule.commits.push_back({"add", "rule", "inet", "zyt_user", "input", "tcp", "dport", "3", "drop"});
  cases.push_back(elementAndRule);
  const Set& t = *timed.front();
  Case lapse{"an element of " + t.name + " timed out", {}};
  lapse.before = {"add", "element", "inet", t.table, t.name, "{ 192.0.2.78 timeout 15s }"};
  lapse.lapses = "192.0.2.78";
  cases.push_back(lapse);
  for (const Case& c : cases) {
    if (!c.before.empty()) {
      ASSERT_FALSE(run(c.before).error) << c.what;
    }
    ASSERT_FALSE(saveLoadedTables(saved)) << c.what;
    const std::vector<TableListing> live = listLoadedTables(ListingForm::Full);
    ASSERT_FALSE(live.front().error) << c.what;
    EXPECT_EQ(settled(live.front().text), settled(run({"list", "table", "inet", "zyt_user"}).out)) << c.what;
    EXPECT_EQ(settled(root_.read("/etc/nftables-zyt-user.conf")), settled(joinListings(live))) << c.what;
    for (const std::vector<std::string>& commit : c.commits) {
      const RunResult r = run(commit);
      ASSERT_FALSE(r.error) << c.what << ": " << r.out;
    }
    if (c.appendToFile) root_.write("/etc/nftables-zyt-user.conf", joinListings(live) + "\n");
    if (!c.lapses.empty()) {
      ASSERT_NE(root_.read("/etc/nftables-zyt-user.conf").find(c.lapses), std::string::npos) << c.what;
      const Set& t = *timed.front();
      ASSERT_TRUE(test::waitUntil([&] {
        return run({"list", "set", "inet", t.table, t.name}).out.find(c.lapses) == std::string::npos;
      })) << c.what;
    }
    std::vector<std::string> now;
    for (const std::string_view table : kLoadedTables) {
      const RunResult r = run({"list", "table", "inet", std::string(table)});
      now.push_back(r.error ? "" : r.out);
    }
    // nft itself, its calls noted.
    test::StandIns standIns;
    standIns.addScript("nft", "exec " + test::shellQuote(nft) + " \"$@\"\n");
    standIns.prependToPath();
    const std::vector<TableListing> listed = listLoadedTables(ListingForm::Full);
    ASSERT_EQ(listed.size(), now.size()) << c.what;
    for (size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ(settled(listed[i].text), settled(now[i])) << c.what << ": " << listed[i].table;
    }
    // Short of the tables, nft lists the changed sets and the timed ones.
    std::set<std::string> relisted;
    for (const std::vector<const Set*>& group : {c.changed, timed}) {
      for (const Set* s : group) relisted.insert(s->table + " " + s->name);
    }
    const Road road = c.road != Tables && relisted.size() > kSplicedSetsLimit ? Tables : c.road;
    const auto calls = standIns.calls("nft");
    const bool tablesListed = std::any_of(calls.begin(), calls.end(), [](const auto& a) {
      return a.size() == 4 && a[0] == "list" && a[1] == "table";
    });
    EXPECT_EQ(tablesListed, road == Tables) << c.what;
    if (road != Tables) {
      std::set<std::string> setsListed;
      for (const auto& a : calls) {
        const bool listsSet = a.size() == 5 && a[0] == "list" && a[1] == "set";
        EXPECT_TRUE(listsSet) << c.what;
        if (listsSet) setsListed.insert(a[3] + " " + a[4]);
      }
      EXPECT_EQ(setsListed, relisted) << c.what;
    }
  }
  // When nft cannot list a changed set, the tables are listed whole.
  {
    ASSERT_FALSE(saveLoadedTables(saved));
    ASSERT_FALSE(run(deleteElement(plain)).error);
    const std::string user = run({"list", "table", "inet", "zyt_user"}).out;
    test::StandIns standIns;
    standIns.failOn("nft", {"list", "set", "inet", plain.table, plain.name}, "no set",
                    "exec " + test::shellQuote(nft) + " \"$@\"\n");
    standIns.prependToPath();
    const std::vector<TableListing> listed = listLoadedTables(ListingForm::Full);
    EXPECT_EQ(settled(listed.front().text), settled(user));
    EXPECT_EQ(standIns.calls("nft").size(), 1 + kLoadedTables.size());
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
