// Refresh runs against feeds served on loopback, with the real nft and the
// resolver's own checker judging the include.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/config_store.h"
#include "support/list_server.h"
#include "inspection/threat_entries.h"
#include "inspection/threat_feeds.h"
#include "inspection/threat_outputs.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "platform/log.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/traffic.h"
#include "support/api_call.h"

namespace zyt::inspection {
namespace {

using NameSet = std::set<std::string>;
using Calls = std::vector<std::vector<std::string>>;

using test::kConfig;
constexpr const char* kRealCheckconf = "/usr/sbin/unbound-checkconf";

class ThreatRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    // Listening inside the namespace just entered.
    server = std::make_unique<test::ListServer>();
    root.write("/tmp/.keep", "");
    root.write("/etc/unbound/unbound.conf",
               "server:\n    chroot: \"\"\n    username: \"\"\n    directory: \"" +
                   root.path("/etc/unbound") + "\"\ninclude: \"" + root.path(kThreatDomainsFile) +
                   "\"\n");
    checker("");
    stand.add("unbound-control", "ok\n");
    stand.prependToPath();
    setLogSink([this](std::string_view line) { logs.emplace_back(line); });
  }
  void TearDown() override { setLogSink(nullptr); }

  // The real checker on a main configuration that includes the threat file.
  void checker(const std::string& before) {
    stand.addScript("unbound-checkconf", before + kRealCheckconf + " " +
                                             test::shellQuote(root.path("/etc/unbound/unbound.conf")));
  }

  void configure(const json::Value& threat) {
    json::Value doc = {{"firewall", {{"threat_intel", threat}}}};
    root.write(kConfig, doc.dump());
  }
  json::Value feed(const std::string& id, const std::string& format, const std::string& path,
                   bool enabled = true) {
    return {{"id", id},         {"name", id},       {"url", server->url(path)},
            {"format", format}, {"type", "domain"}, {"refresh_mins", 60},
            {"enabled", enabled}};
  }

  // The names between the first two quotes of each local-zone line.
  NameSet includeNames() {
    NameSet out;
    const std::string text = root.read(kThreatDomainsFile);
    size_t pos = 0;
    while ((pos = text.find("local-zone: \"", pos)) != std::string::npos) {
      pos += 13;
      out.insert(text.substr(pos, text.find('"', pos) - pos));
    }
    return out;
  }
  NameSet tableElements() {
    const RunResult r = test::runTool({"nft", "-j", "list", "set", "inet", "zyt_threat", "badips_v4"});
    if (r.error) return {};
    NameSet out;
    const json::Value v = test::parseJson(r.out);
    for (const auto& item : v["nftables"]) {
      if (!item.contains("set") || !item["set"].contains("elem")) continue;
      for (const auto& e : item["set"]["elem"]) {
        if (e.is_string()) {
          out.insert(e.get<std::string>());
        } else {
          out.insert(e["prefix"]["addr"].get<std::string>() + "/" +
                     std::to_string(e["prefix"]["len"].get<int>()));
        }
      }
    }
    return out;
  }
  std::map<std::string, ThreatFeed> storedFeeds() {
    std::map<std::string, ThreatFeed> out;
    for (const auto& f : firewall::readFirewallConfigV2().threat_intel.feeds) out[f.id] = f;
    return out;
  }

  test::TempRoot root;
  test::StandIns stand;
  std::unique_ptr<test::ListServer> server;
  std::vector<std::string> logs;
};

TEST_F(ThreatRefreshTest, FeedsBecomeTheThreeOutputsAndTheirStatus) {
  server->page("/hosts",
              "# c\r\n0.0.0.0 bad.example\r\n0.0.0.0 cdn.good.example\n0.0.0.0 x..y\n"
              "0.0.0.0 good.example.attacker.test\n");
  server->page("/unbound", "server:\nlocal-zone: \"Z.example.\" always_nxdomain\n");
  server->page("/drop",
              "; list\n192.0.2.0/24 ; SBL1\n192.0.2.7/32 ; inside it\n198.51.100.9/24 ; SBL2\n"
              "203.0.113.0/24 ; allowed exactly\n300.1.1.1/24 ; bad\n");
  server->page("/urls", "http://Evil.Example:8080/path\nhttp://sp ace.example/\n");
  // A setting saved while the feeds download must survive the status write.
  server->page("/late", test::ListPage{200, "late.example\n", [] {
                (void)firewall::updateFirewallConfig([](firewall::FirewallConfigV2& cfg) {
                  cfg.threat_intel.feeds[0].name = "renamed meanwhile";
                  cfg.dos.enabled = true;
                  return config::write();
                });
              }});
  json::Value feeds = json::Value::array();
  feeds.push_back(feed("hosts", "hostfile", "/hosts"));
  feeds.push_back(feed("unbound", "unbound-direct", "/gz/unbound"));
  feeds.push_back(feed("drop", "spamhaus-drop", "/drop"));
  feeds.push_back(feed("urls", "plain-urls", "/urls"));
  feeds.push_back(feed("missing", "hostfile", "/missing"));
  feeds.push_back(feed("to-ftp", "hostfile", "/to-ftp"));
  feeds.push_back(feed("csv", "csv", "/hosts"));
  feeds.push_back(feed("off", "hostfile", "/hosts", false));
  feeds.push_back(feed("late", "plain-domains", "/late"));
  configure({{"enabled", true},
             {"feeds", feeds},
             {"allowlist", {" Good.Example ", "203.0.113.0/24"}},
             {"blocklist", {" Bad.Block.Example ", "1.2.3.4", "", "a.b.c.d", "x..y"}}});

  ASSERT_FALSE(refreshAllThreatFeeds());

  EXPECT_EQ(includeNames(), (NameSet{"bad.example", "good.example.attacker.test", "z.example",
                                     "evil.example", "late.example", "bad.block.example"}));
  EXPECT_EQ(stand.calls("unbound-checkconf").size(), 1u);
  EXPECT_EQ(stand.calls("unbound-control"), (Calls{{"reload"}}));
  EXPECT_EQ(tableElements(), (NameSet{"192.0.2.0/24", "198.51.100.0/24", "1.2.3.4"}));
  EXPECT_EQ(root.read(kThreatURLFile), "http://Evil.Example:8080/path\n");
  for (const std::string line :
       {"[threat-intel] hosts: skipped 1 invalid entries\n",
        "[threat-intel] drop: skipped 1 invalid entries\n",
        "[threat-intel] urls: skipped 2 invalid entries\n",
        "[threat-intel] blocklist: skipped 2 invalid entries\n"}) {
    EXPECT_NE(std::find(logs.begin(), logs.end(), line), logs.end()) << line;
  }

  auto st = storedFeeds();
  EXPECT_EQ(st["hosts"].name, "renamed meanwhile");
  EXPECT_TRUE(firewall::readFirewallConfigV2().dos.enabled);
  EXPECT_EQ(st["hosts"].entry_count, 4);
  EXPECT_EQ(st["hosts"].last_error, "");
  EXPECT_TRUE(st["hosts"].last_success.unixNano.has_value());
  EXPECT_EQ(st["urls"].entry_count, 4);  // each URL and each host
  EXPECT_EQ(st["late"].entry_count, 1);
  EXPECT_EQ(st["missing"].last_error, "http 404");
  EXPECT_EQ(st["missing"].bytes_fetched, 0);
  EXPECT_FALSE(st["missing"].last_success.unixNano.has_value());
  EXPECT_TRUE(st["missing"].last_fetched.unixNano.has_value());
  EXPECT_NE(st["to-ftp"].last_error.find("unsupported protocol scheme \"ftp\""), std::string::npos)
      << st["to-ftp"].last_error;
  EXPECT_EQ(st["csv"].last_error, "unsupported format csv");
  EXPECT_GT(st["csv"].bytes_fetched, 0);
  EXPECT_FALSE(st["off"].last_fetched.unixNano.has_value());

  const ThreatStats stats = readThreatStats();
  EXPECT_EQ(stats.total_domains, 6);
  EXPECT_EQ(stats.total_ips, 4);  // before merging
  EXPECT_EQ(stats.total_urls, 1);
  EXPECT_EQ(stats.blocks_today, 0);
  EXPECT_TRUE(stats.last_refresh.unixNano.has_value());
  const std::string statsText = root.read(kThreatStatsFile);
  EXPECT_NE(statsText.back(), '\n');
  EXPECT_NE(statsText.find("\n  \"total_domains\": 6,"), std::string::npos) << statsText;
}

TEST_F(ThreatRefreshTest, RefusedIncludeIsTakenBackAndNotReloaded) {
  server->page("/a", "first.example\n");
  configure({{"enabled", true}, {"feeds", {feed("a", "plain-domains", "/a")}}});
  ASSERT_FALSE(refreshAllThreatFeeds());
  const std::string good = root.read(kThreatDomainsFile);
  ASSERT_EQ(includeNames(), NameSet{"first.example"});

  server->page("/a", "second.example\n");
  checker("echo 'error: cannot parse name' >&2; exit 1\n");
  const Error err = refreshAllThreatFeeds();
  EXPECT_NE(err.message().find("cannot parse name"), std::string::npos) << err.message();
  EXPECT_EQ(root.read(kThreatDomainsFile), good);
  EXPECT_EQ(stand.calls("unbound-control"), (Calls{{"reload"}}));
  EXPECT_FALSE(root.exists(std::string(kThreatDomainsFile) + ".tmp"));
}

TEST_F(ThreatRefreshTest, DomainsOnlyRunRemovesTheTableAndCountersAreRead) {
  server->page("/ips", "192.0.2.0/24\n");
  configure({{"enabled", true}, {"feeds", {feed("ips", "spamhaus-drop", "/ips")}}});
  ASSERT_FALSE(refreshAllThreatFeeds());
  ASSERT_EQ(tableElements(), NameSet{"192.0.2.0/24"});
  // Loopback traffic passes prerouting: one ping to a listed address counts.
  ASSERT_FALSE(test::runTool({"ip", "addr", "add", "192.0.2.1/32", "dev", "lo"}).error);
  (void)test::runTool({"ping", "-c", "1", "-W", "1", "192.0.2.1"});
  EXPECT_GE(readThreatStats().blocks_today, 1);

  server->page("/ips", "2001:db8::/32\nnot-an-ip/8\n");
  ASSERT_FALSE(refreshAllThreatFeeds());
  EXPECT_TRUE(test::runTool({"nft", "list", "table", "inet", "zyt_threat"}).error);
  EXPECT_EQ(readThreatStats().blocks_today, 0);
}

TEST_F(ThreatRefreshTest, DisabledRunTouchesNothing) {
  server->page("/a", "a.example\n");
  configure({{"enabled", false}, {"feeds", {feed("a", "plain-domains", "/a")}}});
  const std::string before = root.read(kConfig);
  ASSERT_FALSE(refreshAllThreatFeeds());
  EXPECT_EQ(root.read(kConfig), before);
  EXPECT_FALSE(root.exists(kThreatDomainsFile));
  EXPECT_FALSE(root.exists(kThreatStatsFile));
}

// The body is cut at 50 MiB and what was read is parsed.
TEST_F(ThreatRefreshTest, BodyBeyondFiftyMiBIsCut) {
  std::string body = "192.0.2.0/24\n";
  const std::string filler = ";" + std::string(1022, 'x') + "\n";
  while (body.size() < 60u << 20) body += filler;
  body += "198.51.100.0/24\n";
  server->page("/big", body);
  ThreatFeed f;
  f.url = server->url("/big");
  f.format = "spamhaus-drop";
  ParsedFeed parsed;
  const FetchedFeed got = fetchAndParseFeed(f, parsed);
  ASSERT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(got.bytes, 52428800);
  EXPECT_EQ(parsed.addresses, std::vector<std::string>{"192.0.2.0/24"});
}

// Unmerged overlapping networks are refused by nft; merged ones load.
// Asks for a refresh while one hangs on a feed join the one run after it:
// a hundred asks hold no thread more, and the feed is fetched twice in all.
TEST_F(ThreatRefreshTest, AsksWhileARefreshRunsJoinTheNextRun) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int served = 0;
  server->page("/hang", {200, "0.0.0.0 bad.example\n", [&] {
                           std::unique_lock lk(mu);
                           ++served;
                           cv.notify_all();
                           cv.wait(lk, [&] { return released; });
                         }});
  configure({{"enabled", true},
             {"feeds", json::Value::array({feed("slow", "hostfile", "/hang")})},
             {"allowlist", json::Value::array()},
             {"blocklist", json::Value::array()}});
  auto servedReaches = [&](int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return served >= n; });
  };
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  test::SignedInCaller api;
  ASSERT_EQ(api.call("POST", "/api/firewall/threat-intel/refresh").status, 202);
  ASSERT_TRUE(servedReaches(1));
  const auto before = threads();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(api.call("POST", "/api/firewall/threat-intel/refresh").status, 202) << i;
  }
  EXPECT_EQ(threads(), before);
  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(servedReaches(2));
  // The joined run ends; no third one follows. The refresh worker's queue is
  // its own, so nothing shows it waiting again with no ask left: a short
  // window stands in for that.
  { std::lock_guard run(threatLock); }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard lk(mu);
  EXPECT_EQ(served, 2);
}

TEST_F(ThreatRefreshTest, OverlapNeedsTheMerge) {
  const std::vector<IPv4Net> unmerged = {{0x0a000000, 8}, {0x0a010000, 16}};
  std::string script;
  nftThreatText(unmerged, script);
  const RunResult raw = test::runTool({"nft", "-f", "-"}, script);
  EXPECT_TRUE(raw.error);
  EXPECT_NE(test::describe(raw).find("conflicting intervals"), std::string::npos)
      << test::describe(raw);
  script.clear();
  nftThreatText(mergeNets({"10.0.0.0/8", "10.1.0.0/16"}), script);
  const RunResult merged = test::runTool({"nft", "-f", "-"}, script);
  EXPECT_FALSE(merged.error) << test::describe(merged);
}

}  // namespace
}  // namespace zyt::inspection
