// The diff and the live listing against tables loaded by the real nft in a
// private namespace: a changed rule must show on the side it changed, with
// the sign of that side, and a missing table or a failing nft must not turn
// into an error the diff does not have.
#include "diagnostics/live_diff.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "firewall/ruleset_loader.h"
#include "model/applied_policy.h"
#include "model/firewall_v2.h"
#include "platform/netlink.h"
#include "platform/text.h"
#include "platform/json_value.h"
#include "platform/process.h"
#include "support/api_call.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::diagnostics {
namespace {

using test::kConfig;
constexpr const char* kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

json::Value parse(const std::string& text) {
  json::Value v;
  EXPECT_FALSE(json::parseWhole(text, v)) << text;
  return v;
}

using Lines = std::vector<std::pair<std::string, std::string>>;

Lines pairs(const std::vector<DiffLine>& d) {
  Lines out;
  for (const DiffLine& l : d) out.emplace_back(l.op, l.text);
  return out;
}

Lines pairs(const json::Value& d) {
  Lines out;
  for (const json::Value& l : d) out.emplace_back(l["op"], l["text"]);
  return out;
}

// The elements of `a` that `b` lacks.
Lines minus(const Lines& a, const Lines& b) {
  Lines out;
  for (const auto& l : a) {
    if (std::find(b.begin(), b.end(), l) == b.end()) out.push_back(l);
  }
  return out;
}

TEST(ComputeLineDiff, MembershipNotSequence) {
  struct Case {
    std::string a, b;
    Lines want;
  };
  const Case cases[] = {
      {"a\nb\nc", "c\nb\na", {}},
      {"a\na\nx", "a", {{"-", "x"}}},
      {"x\nx", "a", {{"-", "x"}, {"-", "x"}, {"+", "a"}}},
      {"a\nb", "a\nb\n", {{"+", ""}}},  // a final line feed is a final empty line
      {"", "a\n", {{"+", "a"}}},        // the empty text is one empty line
      {"", "a", {{"-", ""}, {"+", "a"}}},
      {"", "", {}},
      {"  a", "a", {{"-", "  a"}, {"+", "a"}}},  // no normalisation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << json::marshal(c.a) << " -> " << json::marshal(c.b));
    EXPECT_EQ(pairs(computeLineDiff(c.a, c.b)), c.want);
  }
}

// The digests the diff shows are those an administrator gets from the
// sha256sum tool for the same bytes: every byte counts (a NUL, a high byte,
// a text longer than any buffer), written as 64 lower-case hex digits.
TEST(Sha256Sum, AsTheSha256sumToolPrintsIt) {
  std::string bytes;
  for (int i = 0; i < (1 << 20) + 3; ++i) bytes.push_back(static_cast<char>((i * 131) % 256));
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"a line", "table inet zyt_user {\n"},
      {"a NUL inside", std::string("a\0b", 3)},
      {"high bytes", "\xff\x80\xc3\xa9"},
      {"a MiB and more", bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.argv = {"sha256sum"};
    o.stdinData = c.text;
    const RunResult tool = runProcess(o);
    ASSERT_FALSE(tool.error) << tool.err;
    EXPECT_EQ(sha256sum(c.text) + "  -\n", tool.out);
  }
  EXPECT_EQ(sha256sum(""), kEmptySha);
}

// One enabled pass rule "r1" on TCP `port`.
std::string policy(int port) {
  json::Value doc = {
      {"firewall",
       {{"version", 2},
        {"rules",
         {{{"id", "r1"},
           {"enabled", true},
           {"position", 10},
           {"action", "pass"},
           {"quick", true},
           {"direction", "in"},
           {"ip_version", "ipv4"},
           {"protocol", "tcp"},
           {"source", {{"kind", "any"}}},
           {"destination", {{"kind", "any"}}},
           {"destination_port", {{"kind", "single"}, {"port", port}}}}}}}}};
  return doc.dump(2);
}

class LiveDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(test::enterPrivateNetns(&why)) << why;
  }

  test::Response call(const std::string& method, const std::string& target,
                         bool signedIn = true) const {
    return test::SignedInCaller().call(method, target, "", signedIn);
  }
  json::Value diff() const {
    const test::Response res = call("GET", "/api/firewall/diff");
    EXPECT_EQ(res.status, 200) << res.body;
    return parse(res.body);
  }
  // Loads what the policy of `port` renders to, as an apply loads it.
  void loadPolicy(int port) const {
    root.write(kConfig, policy(port));
    RunOptions o;
    o.argv = {"nft", "-f", "-"};
    o.stdinData = firewall::atomicLoadText(diff()["desired"].get<std::string>());
    o.combinedOutput = true;
    const RunResult r = runProcess(o);
    ASSERT_FALSE(r.error) << r.out;
  }
  test::TempRoot root;
};

TEST_F(LiveDiffTest, WithoutALoadedTableEveryDesiredLineIsNew) {
  root.write(kConfig, policy(2222));
  const test::Response res = call("GET", "/api/firewall/diff");
  ASSERT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.starts_with(R"({"changed":true,"desired":"#!/usr/sbin/nft -f\n)"))
      << res.body.substr(0, 80);
  const json::Value v = parse(res.body);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"changed", "desired", "desired_sha", "line_diff",
                                            "live", "live_sha"}));
  const std::string desired = v["desired"];
  EXPECT_NE(desired.find("dport 2222"), std::string::npos);
  EXPECT_EQ(v["desired_sha"], sha256sum(desired));
  EXPECT_EQ(v["live"], "");
  EXPECT_EQ(v["live_sha"], kEmptySha);
  // The script ends with a line feed, so the empty live line is not missing
  // from it: only "+" elements, one per non-empty line.
  ASSERT_TRUE(desired.ends_with("\n"));
  Lines want;
  for (const std::string& line : text::split(desired, "\n")) {
    if (!line.empty()) want.emplace_back("+", line);
  }
  EXPECT_EQ(pairs(v["line_diff"]), want);
}

TEST_F(LiveDiffTest, AChangedRuleShowsOnItsOwnSideWithItsSign) {
  loadPolicy(2222);
  const json::Value same = diff();
  const std::string live = same["live"];
  ASSERT_TRUE(live.starts_with("table inet zyt_user {")) << live;
  EXPECT_EQ(same["live_sha"], sha256sum(live));
  // nft lists the table in its own layout: an unchanged policy differs too.
  EXPECT_EQ(same["changed"], true);

  // The saved rule changes: only its desired lines are new, with "+" (the
  // rule has one line in input and one in forward).
  root.write(kConfig, policy(2223));
  const json::Value saved = diff();
  EXPECT_EQ(saved["live"], live);
  const auto onlyRuleLines = [](const Lines& lines, const std::string& op, const char* port) {
    EXPECT_EQ(lines.size(), 2u);
    for (const auto& [o, text] : lines) {
      EXPECT_EQ(o, op) << text;
      EXPECT_NE(text.find(port), std::string::npos) << text;
      EXPECT_NE(text.find("comment \"r1\""), std::string::npos) << text;
    }
  };
  onlyRuleLines(minus(pairs(saved["line_diff"]), pairs(same["line_diff"])), "+", "dport 2223");
  onlyRuleLines(minus(pairs(same["line_diff"]), pairs(saved["line_diff"])), "+", "dport 2222");

  // The kernel's rule changes while the saved one stays: its live lines, "-".
  loadPolicy(2223);
  root.write(kConfig, policy(2222));
  const json::Value kernel = diff();
  EXPECT_EQ(kernel["desired"], same["desired"]);
  onlyRuleLines(minus(pairs(kernel["line_diff"]), pairs(same["line_diff"])), "-", "dport 2223");
  onlyRuleLines(minus(pairs(same["line_diff"]), pairs(kernel["line_diff"])), "-", "dport 2222");
}

// The apply records no listing: the diff's base is the tables as loaded,
// whatever was committed between the load and its first ask, and a change
// made by hand in that time shows as one.
TEST_F(LiveDiffTest, TheBaseIsTheTablesAsLoadedWhateverCameBeforeTheFirstAsk) {
  const auto nft = [](std::vector<std::string> args) {
    RunOptions o;
    o.argv = {"nft"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.combinedOutput = true;
    const RunResult r = runProcess(o);
    EXPECT_FALSE(r.error) << text::join(args, " ") << ": " << r.out;
    return r.out;
  };
  // Every rule with comment "r1", deleted by its chain and handle.
  const auto deleteR1 = [&] {
    std::string chain;
    for (const std::string& line : text::split(nft({"-a", "list", "table", "inet", "zyt_user"}), "\n")) {
      const auto f = text::fields(line);
      if (f.size() >= 2 && f[0] == "chain") chain = f[1];
      const size_t at = line.find("# handle ");
      if (line.find("comment \"r1\"") != std::string::npos && at != std::string::npos) {
        nft({"delete", "rule", "inet", "zyt_user", chain, "handle", std::string(text::trimSpace(line.substr(at + 9)))});
      }
    }
  };
  struct Case {
    std::string what;
    std::function<void()> since;  // between the load and the first ask
    bool drift;
  } cases[] = {
      {"nothing", [] {}, false},
      {"another table made", [&] { nft({"add", "table", "inet", "other"}); }, false},
      {"the rule deleted by hand", deleteR1, true},
  };
  // The policy loaded and recorded as an apply does.
  const auto apply = [&] {
    nft({"flush", "ruleset"});
    root.write(kConfig, policy(2222));
    firewall::FirewallConfigV2 cfg;
    ASSERT_FALSE(firewall::readFirewallConfigForLoad(cfg));
    std::string script;
    ASSERT_FALSE(firewall::renderSavedRuleset(cfg, script));
    firewall::RulesetFile file;
    ASSERT_FALSE(firewall::RulesetFile::createTemp("", "zyt-diff-test-*.nft", file));
    ASSERT_TRUE(firewall::checkAndLoad(file, script, firewall::LoadMode::CheckThenLoad).ok);
    ASSERT_FALSE(firewall::recordLoad(cfg, script));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    apply();
    const std::string loaded =
        firewall::joinListings(firewall::listLoadedTables(firewall::ListingForm::Comparable));
    ASSERT_NE(loaded.find("comment \"r1\""), std::string::npos) << loaded;
    firewall::AppliedPolicy rec;
    ASSERT_FALSE(firewall::readAppliedPolicy(rec));
    EXPECT_EQ(rec.listing, "") << "the record listed the tables";
    c.since();
    for (int ask = 0; ask < 2; ++ask) {
      const json::Value d = diff();
      EXPECT_EQ(d["changed"], c.drift);
      // What the kernel lost is wanted but not live: "+".
      Lines want;
      if (c.drift) {
        for (const std::string& line : text::split(loaded, "\n")) {
          if (line.find("comment \"r1\"") != std::string::npos) want.emplace_back("+", line);
        }
        ASSERT_FALSE(want.empty()) << loaded;
      }
      EXPECT_EQ(pairs(d["line_diff"]), want) << d["live"].get<std::string>();
    }
  }

  {
    // After a reboot the namespace's cookie and the count start again: a
    // record naming only today's cookie and count, as one written in an
    // earlier boot may, is no sign that the live tables are the ones it loaded.
    SCOPED_TRACE("a record of another boot at the same count");
    apply();
    deleteR1();
    firewall::AppliedPolicy rec;
    ASSERT_FALSE(firewall::readAppliedPolicy(rec));
    const auto now = nftRulesetGeneration();
    ASSERT_TRUE(now);
    rec.loaded_generation = fmt::format("{}:{}", now->netns, now->id);
    ASSERT_FALSE(firewall::writeAppliedPolicy(rec));
    EXPECT_EQ(diff()["changed"], true);
  }

  // Without a way to list the tables as loaded the diff says so; it never
  // takes the live tables for them.
  apply();
  nft({"add", "table", "inet", "other"});
  test::StandIns stand;
  stand.add("unshare", "", 1, "unshare: unshare failed: Operation not permitted\n");
  stand.prependToPath();
  const test::Response res = call("GET", "/api/firewall/diff");
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find("the tables as loaded could not be listed: exit status 1: unshare: unshare "
                          "failed: Operation not permitted"),
            std::string::npos)
      << res.body;
}

TEST_F(LiveDiffTest, LiveAllListsEveryTableAndReportsAFailingNft) {
  const std::string note =
      "All nftables tables, including system inet zyt and user inet zyt_user and inet zyt_nat";
  // Nothing loaded: the empty listing is an answer, not a failure.
  test::Response res = call("GET", "/api/firewall/live-all");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, json::marshal(json::Value{{"note", note}, {"ruleset", ""}}) + "\n");

  loadPolicy(2222);
  RunOptions o;
  o.argv = {"nft", "add", "table", "inet", "zyt"};
  ASSERT_FALSE(runProcess(o).error);
  res = call("POST", "/api/firewall/live-all");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string ruleset = parse(res.body)["ruleset"];
  EXPECT_NE(ruleset.find("table inet zyt_user {"), std::string::npos) << ruleset;
  EXPECT_NE(ruleset.find("table inet zyt {"), std::string::npos) << ruleset;

  // nft fails: the live listing says so; the diff shows an empty live text.
  test::StandIns stand;
  stand.add("nft", "", 1, "Error: boom\n");
  stand.prependToPath();
  res = call("GET", "/api/firewall/live-all");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, json::marshal(json::Value{{"error", "exit status 1"}}) + "\n");
  const json::Value d = diff();
  EXPECT_EQ(d["live"], "");
  EXPECT_EQ(d["live_sha"], kEmptySha);
  EXPECT_EQ(d["changed"], true);
}

TEST_F(LiveDiffTest, AnyMethodButASessionFirst) {
  root.write(kConfig, policy(2222));
  for (const char* target : {"/api/firewall/diff", "/api/firewall/live-all"}) {
    for (const char* method : {"GET", "POST", "DELETE"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      EXPECT_EQ(call(method, target).status, 200);
      const test::Response res = call(method, target, false);
      EXPECT_EQ(res.status, 401);
      EXPECT_EQ(res.body, json::marshal(json::Value{{"error", "not authenticated"}}) + "\n");
    }
  }
}

}  // namespace
}  // namespace zyt::diagnostics
