#include "objects/alias_resolution.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/config_store.h"
#include "platform/config_file.h"
#include "platform/text.h"
#include "platform/json_value.h"
#include "platform/log.h"
#include "support/file_events.h"
#include "support/netns.h"
#include "support/temp_root.h"
#include "support/upstream_dns.h"

namespace zyt::objects {
namespace {

using namespace std::chrono_literals;

using test::kConfig;
// Has no route in the test's namespace: its lookup fails at once.
constexpr const char* kUnresolvable = "nothing.example";

struct AliasDef {
  std::string name;
  std::string type;
  std::vector<std::string> entries;
};

// FQDN aliases of IP literals resolve without a query, and every real name
// fails at once: the test's namespace has no route to any upstream.
class AliasResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    if (!test::inIsolatedNetns()) GTEST_SKIP() << "not in a network namespace of our own";
    clearCache();
    setLogSink(
        [this](std::string_view line) { logs.emplace_back(line.substr(20, line.size() - 21)); });
  }
  void TearDown() override {
    setLogSink(nullptr);
    setFqdnRecovery({});
    clearCache();
  }
  static void clearCache() { clearFqdnCache(); }
  static FqdnCacheMembers cache() { return fqdnCacheSnapshot(); }
  void saveAliases(const std::vector<AliasDef>& defs) const {
    json::Value aliases = json::Value::array();
    for (const auto& d : defs) {
      aliases.push_back(
          {{"id", "alias_" + d.name}, {"name", d.name}, {"type", d.type}, {"entries", d.entries}});
    }
    json::Value doc = {{"firewall", {{"version", 2}, {"aliases", aliases}}}};
    root.write(kConfig, doc.dump(2));
  }
  std::vector<std::string> takeLogs() { return std::exchange(logs, {}); }

  test::TempRoot root;
  std::vector<std::string> logs;
};

TEST(LooksLikeFQDN, Table) {
  const std::string label63(63, 'a');
  const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const struct {
    std::string text;
    bool want;
  } cases[] = {
      {"example.com", true},
      {"a.b", true},
      {"WWW.Example.COM", true},
      {"my-host.example.com", true},
      {"192.0.2.10", true},  // resolves to itself later
      {"a..b", true},        // labels are not checked further
      {long253, true},
      {long253 + "c", false},
      {"", false},
      {"localhost", false},
      {".example.com", false},
      {"example.com.", false},
      {"under_score.example", false},
      {"space .example", false},
      {"quote\".example", false},
      {"back\\slash.example", false},
      {"-rf.example", false},  // would be an option to unbound-control
      {"host-.example", false},
      {"a.-b.example", false},
      {"example.com-", false},
      {"-", false},
      {"caf\xc3\xa9.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeFQDN(c.text), c.want) << text::quote(c.text);
}

TEST(LooksLikeCountryCode, WithAndWithoutCountryFiles) {
  test::TempRoot root;
  const struct {
    const char* text;
    bool none;  // no country files installed
    bool some;  // DE (IPv4) and FR (IPv6 only) installed
  } cases[] = {
      {"de", true, true},    {"DE", true, true},   {"Fr", true, true},
      {"zz", true, false},   {"d", false, false},  {"DEU", false, false},
      {" de", false, false}, {"d1", false, false}, {"", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeCountryCode(c.text), c.none) << c.text;
  root.write("/usr/share/zyt/geoip/DE.txt", "192.0.2.0/24\n");
  root.write("/var/lib/zyt/geoip/FR.v6.txt", "2001:db8::/32\n");
  for (const auto& c : cases) EXPECT_EQ(looksLikeCountryCode(c.text), c.some) << c.text;
}

TEST_F(AliasResolutionTest, EffectiveEntriesByType) {
  root.write("/usr/share/zyt/geoip/DE.txt", "192.0.2.0/24\n");
  storeFqdnCacheMember("web", {"192.0.2.1", "2001:db8::1"});
  storeFqdnCacheMember("dead", {});
  const struct {
    AliasDef alias;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {{"web", "fqdn", {"example.com"}}, {"192.0.2.1", "2001:db8::1"}, ""},
      {{"dead", "fqdn", {"example.com"}}, {}, ""},
      {{"fresh", "fqdn", {"example.com"}}, {}, R"(fqdn alias "fresh" has not resolved yet)"},
      {{"hosts", "host", {"192.0.2.9", " x "}}, {"192.0.2.9", " x "}, ""},
      {{"list", "url_table", {"https://lists.example/a.txt"}}, {"https://lists.example/a.txt"}, ""},
      {{"eu", "geo", {"zz", " de", "x"}},
       {"192.0.2.0/24"},
       R"(no geo data for country "ZZ" (expected ZZ.txt or ZZ.v6.txt in /var/lib/zyt/geoip); )"
       R"(invalid country code "x")"},
  };
  for (const auto& c : cases) {
    Alias a;
    a.name = c.alias.name;
    a.type = c.alias.type;
    a.entries = c.alias.entries;
    std::vector<std::string> got = {"stale"};
    const Error err = resolvedAliasEntriesErr(a, got);
    EXPECT_EQ(got, c.want) << a.name;
    EXPECT_EQ(err.message(), c.error) << a.name;
    EXPECT_EQ(resolvedAliasEntries(a), c.want) << a.name;
  }
}

// The minute's refresh reads config.json again only once it was replaced or
// touched, and then sees what changed.
TEST_F(AliasResolutionTest, RefreshReadsTheFileOnlyWhenItMoved) {
  saveAliases({{"web", "fqdn", {"192.0.2.1"}}});
  test::FileEvents events(root.path("/etc/zyt"), "config.json");
  const struct {
    const char* step;
    std::function<void()> change;
    int64_t resolved;
    int opens;
  } steps[] = {
      {"first", [] {}, 1, 1},
      {"file unchanged", [] {}, 1, 0},
      {"again unchanged", [] {}, 1, 0},
      {"rewritten by another program",
       [&] { saveAliases({{"web", "fqdn", {"192.0.2.1", "192.0.2.2"}}}); }, 2, 1},
      {"saved through the store", [] {
         (void)firewall::updateFirewallConfig([](firewall::FirewallConfigV2& cfg) {
           cfg.aliases[0].entries = std::vector<std::string>{"192.0.2.9"};
           return config::write();
         });
       }, 1, 1},
      {"unchanged after the save", [] {}, 1, 0},
  };
  for (const auto& s : steps) {
    s.change();
    (void)events.take();
    EXPECT_EQ(refreshFQDNs(), s.resolved) << s.step;
    EXPECT_EQ(events.take().opens, s.opens) << s.step;
  }
}

TEST_F(AliasResolutionTest, RefreshReplacesMembersAndNeverRemovesThem) {
  saveAliases({
      {"web", "fqdn", {"192.0.2.1", " ", "2001:db8::1"}},
      {"down", "fqdn", {kUnresolvable}},
      {"hosts", "host", {"192.0.2.7"}},
  });
  EXPECT_EQ(refreshFQDNs(), 2);
  EXPECT_EQ(cache(), (std::map<std::string, std::vector<std::string>>{
                         {"down", {}}, {"web", {"192.0.2.1", "2001:db8::1"}}}));
  EXPECT_EQ(takeLogs(), std::vector<std::string>{
                            R"(fqdn alias "down": could not resolve "nothing.example": lookup )"
                            R"(nothing.example: dial udp 1.1.1.1:53: connect: network is )"
                            R"(unreachable)"});

  // "web" deleted, "down" recovers: the deleted alias keeps its member.
  saveAliases({{"down", "fqdn", {"192.0.2.3"}}});
  EXPECT_EQ(refreshFQDNs(), 1);
  EXPECT_EQ(cache(), (std::map<std::string, std::vector<std::string>>{
                         {"down", {"192.0.2.3"}}, {"web", {"192.0.2.1", "2001:db8::1"}}}));

  // A new "web" replaces the old member.
  saveAliases({{"web", "fqdn", {"192.0.2.4"}}, {"web", "fqdn", {"192.0.2.5"}}});
  EXPECT_EQ(refreshFQDN("web"), 1);  // the first of that name
  EXPECT_EQ(cache()["web"], std::vector<std::string>{"192.0.2.4"});
  EXPECT_EQ(refreshFQDN("nope"), 0);
  EXPECT_EQ(cache().count("nope"), 0u);
}

TEST_F(AliasResolutionTest, RefreshOfOneAliasLooksOnlyAtFQDNAliases) {
  saveAliases({{"x", "host", {"192.0.2.1"}}, {"x", "fqdn", {"192.0.2.2", "192.0.2.3"}}});
  EXPECT_EQ(refreshFQDN("x"), 2);
  EXPECT_EQ(cache(),
            (std::map<std::string, std::vector<std::string>>{{"x", {"192.0.2.2", "192.0.2.3"}}}));
}

TEST_F(AliasResolutionTest, FirstResolutionRunsTheRecoveryReapply) {
  std::vector<std::set<std::string>> reapplies;
  setFqdnRecovery({.reapply = [&] { reapplies.push_back(nonEmptyFQDNAliases()); }});
  const std::string firstTime =
      " resolved for the first time \xe2\x80\x94 "
      "re-applying the ruleset so any rule refused "
      "over them is loaded again";

  const struct {
    const char* step;
    std::vector<AliasDef> aliases;
    std::vector<std::string> fresh;
  } steps[] = {
      {"start-up: every alias that resolves is new",
       {{"zeta", "fqdn", {"192.0.2.1"}},
        {"alpha", "fqdn", {"192.0.2.2"}},
        {"dead", "fqdn", {kUnresolvable}}},
       {"alpha", "zeta"}},
      {"the next tick: nothing new",
       {{"zeta", "fqdn", {"192.0.2.1"}},
        {"alpha", "fqdn", {"192.0.2.9"}},
        {"dead", "fqdn", {kUnresolvable}}},
       {}},
      {"zeta fails completely",
       {{"zeta", "fqdn", {kUnresolvable}}, {"alpha", "fqdn", {"192.0.2.9"}}},
       {}},
      {"zeta and dead recover",
       {{"zeta", "fqdn", {"192.0.2.1"}},
        {"alpha", "fqdn", {"192.0.2.9"}},
        {"dead", "fqdn", {"192.0.2.8"}}},
       {"dead", "zeta"}},
  };
  size_t want = 0;
  for (const auto& s : steps) {
    saveAliases(s.aliases);
    const auto before = nonEmptyFQDNAliases();
    takeLogs();
    refreshFQDNsAndRecover();
    std::vector<std::string> recoveryLines;
    for (const auto& l : takeLogs()) {
      if (l.starts_with("fqdn alias(es) ")) recoveryLines.push_back(l);
    }
    if (s.fresh.empty()) {
      EXPECT_TRUE(recoveryLines.empty()) << s.step;
      EXPECT_EQ(reapplies.size(), want) << s.step;
      continue;
    }
    ++want;
    EXPECT_EQ(recoveryLines,
              std::vector<std::string>{"fqdn alias(es) " + text::join(s.fresh, ", ") + firstTime})
        << s.step;
    ASSERT_EQ(reapplies.size(), want) << s.step;
    // The re-apply runs after the refresh has stored its results.
    EXPECT_EQ(reapplies.back(), nonEmptyFQDNAliases()) << s.step;
  }
}

TEST_F(AliasResolutionTest, RecoveryWithoutABoundReapplyOnlyLogs) {
  saveAliases({{"web", "fqdn", {"192.0.2.1"}}});
  EXPECT_EQ(refreshFQDNsAndRecover(), 1);
  EXPECT_EQ(recoverFQDNRefusals({}), std::vector<std::string>{"web"});
  EXPECT_EQ(recoverFQDNRefusals({"web"}), std::vector<std::string>{});
}

// Names of one alias against a local DNS server on the first upstream.
using UpstreamDnsTest = test::UpstreamDnsTest;
using Clock = std::chrono::steady_clock;

TEST_F(UpstreamDnsTest, AliasNamesResolveInParallelSkippingBlanks) {
  localAddress("1.1.1.1");
  startDns("1.1.1.1");
  Alias alias;
  alias.name = "web";
  alias.type = "fqdn";
  alias.entries = {" a.test ", " ", "none.test", "dual.test", "192.0.2.5", "a.test"};
  EXPECT_EQ(resolveOneFQDNSkip(alias),
            (std::vector<std::string>{"192.0.2.10", "192.0.2.20", "2001:db8::20", "192.0.2.5",
                                      "192.0.2.10"}));
  EXPECT_EQ(logs, std::vector<std::string>{
                      R"(fqdn alias "web": could not resolve "none.test": lookup none.test on )"
                      R"(1.1.1.1:53: no such host)"});
}

TEST_F(UpstreamDnsTest, AliasNamesTimeOutTogether) {
  blackhole("1.1.1.1");
  Alias alias;
  alias.name = "slow";
  alias.type = "fqdn";
  alias.entries = {"a.test", "dual.test", "b.test"};
  const auto start = Clock::now();
  EXPECT_TRUE(resolveOneFQDNSkip(alias).empty());
  // Each name has 2 seconds of its own, all at the same time.
  EXPECT_LT(Clock::now() - start, 5500ms);  // one after another would take 6
  EXPECT_EQ(logs.size(), 3u);
  for (const auto& line : logs) EXPECT_NE(line.find(": i/o timeout"), std::string::npos) << line;
}

}  // namespace
}  // namespace zyt::objects
