// The block feed from journalctl stand-ins (by argv) and a fixture proxy log;
// site icons from a server on loopback, served back through the real server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/http_server.h"
#include "core/router.h"
#include "inspection/api/recent_blocks_api.h"
#include "main/routes.h"
#include "platform/host_tools.h"
#include "platform/json_value.h"
#include "support/api_call.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::inspection {
namespace {

using namespace std::chrono_literals;

// Old enough that the day count cannot turn over during the test.
const std::string kDay1 = "2020-03-01T10:00:00+0000";
const std::string kDay2 = "2020-03-02T10:00:00,123456+0000";
const std::string kDay3 = "2020-03-03T10:00:00+00:00";

std::string ago(const std::string& stamp) {
  return relativeTime(*parseJournalAbsTime(stamp));
}

class RecentBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override { tools.prependToPath(); }
  json::Value blocks(const std::string& query = "") {
    const auto res = api.call("GET", "/api/filter/recent-blocks" + query);
    EXPECT_EQ(res.status, 200);
    json::Value doc;
    EXPECT_FALSE(json::parseWhole(res.body, doc)) << res.body;
    EXPECT_EQ(doc["hint"],
              "All three layers logged: DNS NXDOMAIN (Unbound), packet drop (nftables), HTTP deny "
              "(Squid). Shows last hour, up to 100 events.");
    return doc["blocks"];
  }
  test::TempRoot root;
  test::StandIns tools;
  test::SignedInCaller api;
};

TEST_F(RecentBlocksTest, MergesFiveSourcesNewestFirst) {
  const std::string resolver =
      kDay1 + " fw unbound[1]: [1:0] info: ads.example. static 192.168.1.5@40000 ads.example. A IN\n" +
      kDay3 + " fw unbound[1]: [1:0] info: ads.example. static 192.168.1.5@40001 ads.example. A IN\n" +
      kDay2 + " fw unbound[1]: [1:0] info: ads.example. static 192.168.1.5@40002 ads.example. A IN\n" +
      kDay1 + " fw unbound[1]: [1:0] info: x.example. always_nxdomain 192.168.1.6@1 x.example. A IN\n" +
      kDay1 + " fw unbound[1]: [1:0] info: bad.test. static 10.0.0.9@5 www.bad.test. AAAA IN\n";
  const std::string kernel =
      kDay2 + " fw kernel: zyt-user reject: IN=eth1 SRC=10.0.0.2 DST=203.0.113.9 SRC=10.0.0.3\n" +
      kDay2 + " fw kernel: zyt-fw fwd drop: IN=eth1 SRC=10.0.0.4 DST=198.51.100.1\n" +
      kDay2 + " fw kernel: zyt-user block: IN=eth1\n" + kDay2 + " fw kernel: unrelated\n";
  const std::string ssh =
      kDay1 + " fw sshd[9]: Failed password for invalid user bob from 198.51.100.7 port 22 ssh2\n" +
      kDay1 + " fw sshd[9]: Invalid user eve\n" + kDay1 + " fw sshd[9]: Accepted password\n";
  tools.addScript("journalctl", "case \"$2\" in\n"
                                "unbound) printf '%s' " + test::shellQuote(resolver) + ";;\n"
                                "-g) printf '%s' " + test::shellQuote(kernel) + ";;\n"
                                "ssh) printf '%s' " + test::shellQuote(ssh) + ";;\n"
                                // Past the deadline: what came before still counts.
                                "fail2ban) echo '" + kDay3 + " fw fail2ban[2]: NOTICE [sshd] Ban 203.0.113.50'\n"
                                "  echo '" + kDay1 + " fw fail2ban[2]: NOTICE [sshd] Unban '\n"
                                "  sleep 5;;\n"
                                "esac\n");
  // Only the last 16 KiB are read: the first denial is out of reach.
  root.write("/var/log/squid/access.log",
             "1583056800.5 1 10.9.9.9 TCP_DENIED/403 0 GET http://early.example/ -\n" +
                 std::string(20000, '#') + "\n" +
                 "1583056800.900 1 10.0.0.8 TCP_DENIED/403 0 GET http://deny.example/ - HIER_NONE\n"
                 "1583056800 1 10.0.0.8 TCP_MISS/200 0 GET http://ok.example/ -\n"
                 "x 1 10.0.0.1 TCP_DENIED/403\n");

  const auto b = blocks("?range=7d");
  const auto row = [&](size_t i) {
    return b[i]["kind"].get<std::string>() + "|" + b[i]["source"].get<std::string>() + "|" +
           b[i]["detail"].get<std::string>() + "|" + b[i]["when"].get<std::string>();
  };
  const std::vector<std::string> want = {
      "dns|192.168.1.5|blocked ads.example (A) \xc3\x97" "3 \xe2\x80\x94 zone ads.example|" + ago(kDay3),
      "ban|203.0.113.50|Fail2ban Ban|" + ago(kDay3),
      "firewall|10.0.0.3|rejected \xe2\x86\x92 203.0.113.9|" + ago(kDay2),
      "firewall-forward|10.0.0.4|dropped \xe2\x86\x92 198.51.100.1|" + ago(kDay2),
      "firewall||blocked \xe2\x86\x92 |" + ago(kDay2),
      "dns|10.0.0.9|blocked www.bad.test (AAAA) \xe2\x80\x94 zone bad.test|" + ago(kDay1),
      "auth|198.51.100.7|SSH auth failure \xe2\x80\x94 user invalid|" + ago(kDay1),
      "auth|sshd|SSH auth failure \xe2\x80\x94 user eve|" + ago(kDay1),
      "ban|fail2ban|Fail2ban Unban|" + ago(kDay1),
      "proxy|10.0.0.8|denied \xe2\x86\x92 http://deny.example/|" + relativeTime(1583056800),
  };
  // The proxy line with fewer than seven fields makes no entry.
  ASSERT_EQ(b.size(), want.size()) << b.dump();
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(row(i), want[i]) << i;

  const auto since = tools.calls("journalctl");
  ASSERT_EQ(since.size(), 4u);
  EXPECT_EQ(since[0], (std::vector<std::string>{"-t", "unbound", "-g", " static ", "--since",
                                                "7 days ago", "-n", "5000", "--no-pager", "-o",
                                                "short-iso", "-q"}));
  EXPECT_EQ(since[3], (std::vector<std::string>{"-u", "fail2ban", "--since", "7 days ago",
                                                "--no-pager", "-o", "short-iso", "-q"}));
}

TEST_F(RecentBlocksTest, RangeAndLimitFallBackAndAFailedQueryLeavesItsSourceOut) {
  // A failing resolver query makes no entries even with output.
  tools.addScript("journalctl",
                  "case \"$2\" in unbound) echo '" + kDay1 +
                      " x: info: z. static 1.2.3.4@1 a.z. A IN'; exit 1;;\n"
                      "ssh) i=0; while [ $i -lt 120 ]; do echo '" + kDay1 +
                      " sshd: Invalid user u'; i=$((i+1)); done;; esac\n");
  const struct {
    std::string query, since;
    size_t count;
  } cases[] = {
      {"", "1 hour ago", 100},           {"?range=1h&limit=0", "1 hour ago", 100},
      {"?range=24h&limit=5001", "24 hours ago", 100},
      {"?range=7D&limit=x", "1 hour ago", 100}, {"?limit=5", "1 hour ago", 5},
      {"?limit=5000", "1 hour ago", 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const size_t before = tools.calls("journalctl").size();
    EXPECT_EQ(blocks(c.query).size(), c.count);
    const auto calls = tools.calls("journalctl");
    ASSERT_EQ(calls.size(), before + 4);
    EXPECT_EQ(calls[before][5], c.since);
  }
  tools.add("journalctl", "", 1);
  EXPECT_EQ(api.call("GET", "/api/filter/recent-blocks").body,
            "{\"blocks\":[],\"hint\":\"All three layers logged: DNS NXDOMAIN (Unbound), packet "
            "drop (nftables), HTTP deny (Squid). Shows last hour, up to 100 events.\"}\n");
}

// An icon server on loopback and the API behind the real server.
class FaviconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    icons.Get("/icon", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      const std::string d = req.get_param_value("domain");
      if (req.get_param_value("sz") != "32") return void(res.status = 400);
      if (d == "missing.test") return void(res.status = 404);
      if (d == "slow.test") std::this_thread::sleep_for(7s);
      if (d == "big.test") return res.set_content(std::string((1 << 20) + 1, 'i'), "image/x-icon");
      res.set_content("ICON:" + d, "image/x-icon");
    });
    const int port = icons.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    iconThread = std::thread([this] { icons.listen_after_bind(); });
    faviconSource().url = "http://127.0.0.1:" + std::to_string(port) + "/icon";

    router.add(apiRoutes());
    server = std::make_unique<core::HttpServer>(
        [this](const httplib::Request& req, httplib::Response& res) { router.serve(req, res); });
    ASSERT_FALSE(server->bind("127.0.0.1:0"));
    apiThread = std::thread([this] { (void)server->serve(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", server->boundPort());
    client->set_read_timeout(15, 0);
    cookie = test::sessionCookie();
  }
  void TearDown() override {
    icons.stop();
    server->stop();
    iconThread.join();
    apiThread.join();
    faviconSource() = {};
  }
  httplib::Result get(const std::string& domain, httplib::Headers extra = {}) {
    extra.emplace("Cookie", cookie);
    return client->Get("/api/filter/favicon?domain=" + domain, extra);
  }
  void age(const std::string& file, int days) {
    const time_t t = time(nullptr) - days * 86400;
    const struct utimbuf times {t, t};
    ASSERT_EQ(utime(root.path(file).c_str(), &times), 0);
  }

  test::TempRoot root;
  httplib::Server icons;
  std::thread iconThread, apiThread;
  std::atomic<int> hits{0};
  core::Router router{test::apiSessions()};
  std::unique_ptr<core::HttpServer> server;
  std::unique_ptr<httplib::Client> client;
  std::string cookie;
};

TEST_F(FaviconTest, RefusesBadDomainsBeforeAnyPath) {
  const struct {
    std::string domain, error;
  } cases[] = {
      {"%20%20", "missing domain"},
      {"a_b.example", "bad domain chars"},
      {"..%2F..%2Fetc", "bad domain chars"},
      {std::string(250, 'a') + ".com", "domain too long"},
  };
  for (const auto& c : cases) {
    const auto res = get(c.domain);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, test::errorReply(c.error));
  }
  EXPECT_FALSE(root.exists("/var/cache/zyt/favicons"));
  EXPECT_EQ(hits, 0);
}

TEST_F(FaviconTest, FetchesOnceCachesByLastTwoLabelsAndHonoursHttpRules) {
  auto res = get("%20WWW.Shop.Example.ORG");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ICON:example.org");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/x-icon");
  EXPECT_EQ(root.read("/var/cache/zyt/favicons/example.org.ico"), "ICON:example.org");
  EXPECT_FALSE(root.exists("/var/cache/zyt/favicons/example.org.ico.tmp"));
  const std::string lastModified = res->get_header_value("Last-Modified");

  // From the cache: no fetch, no caching header, conditional and range asks.
  res = get("example.org");
  EXPECT_EQ(res->body, "ICON:example.org");
  EXPECT_FALSE(res->has_header("Cache-Control"));
  res = get("example.org", {{"If-Modified-Since", lastModified}});
  EXPECT_EQ(res->status, 304);
  EXPECT_EQ(res->body, "");
  const struct {
    const char* range;
    int status;
    std::string body, contentRange;
  } ranges[] = {
      {"bytes=0-3", 206, "ICON", "bytes 0-3/16"},
      {"bytes=5-", 206, "example.org", "bytes 5-15/16"},
      {"bytes=-3", 206, "org", "bytes 13-15/16"},
      {"bytes=12-99", 206, ".org", "bytes 12-15/16"},
      {"bytes=16-", 416, "", "bytes */16"},
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.range);
    res = get("example.org", {{"Range", r.range}});
    EXPECT_EQ(res->status, r.status);
    EXPECT_EQ(res->body, r.body);
    EXPECT_EQ(res->get_header_value("Content-Range"), r.contentRange);
  }
  EXPECT_EQ(hits, 1);

  age("/var/cache/zyt/favicons/example.org.ico", 13);
  EXPECT_EQ(get("example.org")->body, "ICON:example.org");
  EXPECT_EQ(hits, 1);
  root.write("/var/cache/zyt/favicons/example.org.ico", "OLD");
  age("/var/cache/zyt/favicons/example.org.ico", 15);
  res = get("example.org");
  EXPECT_EQ(res->body, "ICON:example.org");
  EXPECT_TRUE(res->has_header("Cache-Control"));
  EXPECT_EQ(hits, 2);
}

TEST_F(FaviconTest, FailedFetchServesStaleCopyOrEmpty404) {
  root.write("/var/cache/zyt/favicons/slow.test.ico", "STALE");
  age("/var/cache/zyt/favicons/slow.test.ico", 20);
  root.write("/var/cache/zyt/favicons/missing.test.ico", "STALE-M");
  age("/var/cache/zyt/favicons/missing.test.ico", 20);
  const struct {
    std::string domain, body;
    int status;
  } cases[] = {
      {"missing.test", "STALE-M", 200}, {"slow.test", "STALE", 200}, {"big.test", "", 404},
      {"none.test", "ICON:none.test", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    if (c.domain == "none.test") icons.stop();
    const auto res = get(c.domain);
    ASSERT_TRUE(res);
    if (c.domain == "none.test") {
      EXPECT_EQ(res->status, 404);
      EXPECT_EQ(res->body, "");
      continue;
    }
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_FALSE(res->has_header("Cache-Control"));
  }
  EXPECT_FALSE(root.exists("/var/cache/zyt/favicons/big.test.ico"));
}

}  // namespace
}  // namespace zyt::inspection
