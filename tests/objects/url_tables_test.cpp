// URL tables against a real list server on loopback: the line rule, the
// failure texts, the 8 MiB cut, TLS with the test's own CA, the cache file
// and the background refresh that patches aliases by id.
#include "objects/url_tables.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "model/config_store.h"
#include "support/list_server.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "platform/log.h"
#include "support/temp_root.h"

namespace zyt::objects {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

using test::kConfig;

TEST(URLTableLines, TheLineRule) {
  const struct {
    std::string line;
    std::string token;  // "" when the line yields none
  } cases[] = {
      {"# a comment", ""},
      {"; another comment", ""},
      {"198.51.100.0/24 ; SBL reference", "198.51.100.0/24"},
      {"  203.0.113.7 # word", "203.0.113.7"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"notanaddress", ""},
      {"198.51.100.0/33", ""},
      {"192.0.2.1 192.0.2.2", "192.0.2.1"},
      {"10.0.0.0/8#word", "10.0.0.0/8"},
      {"\t192.0.2.9\r", "192.0.2.9"},
      {"192.0.2.10\u00a0note", "192.0.2.10"},  // a Unicode blank separates fields too
      {"  ;", ""},
      {"#;", ""},
      {"example.com", ""},
      {"10.0.0.1/8 extra", "10.0.0.1/8"},  // written as listed, not masked
  };
  for (const auto& c : cases) {
    std::string token = "stale";
    const bool found = parseURLTableLine(c.line, token);
    EXPECT_EQ(found, !c.token.empty()) << c.line;
    if (found) {
      EXPECT_EQ(token, c.token) << c.line;
    }
  }
}

class URLTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setURLTableFetchSettingsForTest({.deadline = 2s, .caFile = tls.caFile()});
    setLogSink([this](std::string_view line) { log.emplace_back(line); });
  }
  void TearDown() override {
    setLogSink(nullptr);
    setURLTableFetchSettingsForTest({});
  }
  Strings fetch(const std::string& url, std::string* error = nullptr,
                const std::string& name = "blocklist") {
    Strings tokens;
    const Error err = fetchURLTable(url, name, tokens);
    if (error) *error = err.message();
    return tokens;
  }
  bool logged(const std::string& text) const {
    for (const auto& l : log) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  test::TempRoot root;
  test::ListServer http;
  test::ListServer tls{true};
  Strings log;
};

TEST_F(URLTableTest, FailuresReadAsTheClientIsTold) {
  http.page("/list", "192.0.2.1\n");
  http.page("/s401", "", 401);
  http.page("/s403", "", 403);
  http.page("/s429", "", 429);
  http.page("/s500", "", 500);
  http.page("/s503", "", 503);
  http.page("/s204", "", 204);
  const std::string u = http.url("");
  const struct {
    std::string url;
    std::string error;  // "" for success
  } cases[] = {
      {u + "/r/9", ""},
      {u + "/r/10", u + "/r/10 could not be reached: Get \"" + u + "/r/0\": stopped after 10 "
                                                                  "redirects"},
      {u + "/to-ftp", u + "/to-ftp could not be reached: Get \"ftp://127.0.0.1/list.txt\": "
                          "unsupported protocol scheme \"ftp\""},
      {u + "/s401", u + "/s401 responded HTTP 401 (refused — the list requires credentials, or "
                        "blocks this appliance)"},
      {u + "/s403", u + "/s403 responded HTTP 403 (refused — the list requires credentials, or "
                        "blocks this appliance)"},
      {u + "/missing", u + "/missing responded HTTP 404 (not found — the path is wrong, or the "
                           "list has been moved or retired)"},
      {u + "/s429", u + "/s429 responded HTTP 429 (rate limited — the list is refusing repeat "
                        "downloads; try again later)"},
      {u + "/s500", u + "/s500 responded HTTP 500 (the server is failing; this is at their end, "
                        "try again later)"},
      {u + "/s503", u + "/s503 responded HTTP 503 (the server is failing; this is at their end, "
                        "try again later)"},
      {u + "/s204", u + "/s204 responded HTTP 204 (unexpected status)"},
      {"http://127.0.0.1:1/x", "http://127.0.0.1:1/x could not be reached: Get "
                               "\"http://127.0.0.1:1/x\": dial tcp 127.0.0.1:1: connect: "
                               "connection refused"},
  };
  for (const auto& c : cases) {
    std::string error;
    const Strings tokens = fetch(c.url, &error);
    EXPECT_EQ(error, c.error) << c.url;
    EXPECT_EQ(tokens, c.error.empty() ? Strings{"192.0.2.1"} : Strings{}) << c.url;
  }
}

TEST_F(URLTableTest, TlsGzipAndTheTrustedRoots) {
  tls.page("/list", "192.0.2.1\n2001:db8::/48\n");
  EXPECT_EQ(fetch(tls.url("/gz/list")), (Strings{"192.0.2.1", "2001:db8::/48"}));

  // Without the test's CA the certificate is not trusted.
  setURLTableFetchSettingsForTest({.deadline = 2s});
  std::string error;
  EXPECT_EQ(fetch(tls.url("/list"), &error), Strings{});
  EXPECT_TRUE(error.starts_with(tls.url("/list") + " could not be reached: Get \"" +
                                tls.url("/list") + "\": tls: failed to verify certificate: "))
      << error;
}

TEST_F(URLTableTest, AStallEndsAtTheDeadline) {
  setURLTableFetchSettingsForTest({.deadline = 300ms});
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(http.url("/stall"), &error), Strings{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // well before the stall would end
  EXPECT_EQ(error, http.url("/stall") + " could not be reached: Get \"" + http.url("/stall") +
                       "\": context deadline exceeded (Client.Timeout exceeded while awaiting "
                       "headers)");
}

TEST_F(URLTableTest, ABodyCutAt8MiBLosesItsPartialLastLine) {
  // Lines of 16 bytes; the cut falls inside "10.1.2.34", which would still
  // parse as 10.1.2.3 when kept.
  const std::string line = "192.0.2.1      \n";
  const size_t whole = (kURLTableMaxBytes - 4) / line.size();
  std::string body;
  for (size_t i = 0; i < whole; ++i) body += line;
  body.append(kURLTableMaxBytes - 9 - body.size(), '#');  // a comment line up to the cut
  body += "\n10.1.2.34\n192.0.2.200\n";
  ASSERT_GT(body.size(), kURLTableMaxBytes);
  http.page("/big", body);
  http.page("/big-gz", body);

  for (const std::string path : {"/big", "/gz/big-gz"}) {
    const Strings tokens = fetch(http.url(path));
    ASSERT_EQ(tokens.size(), whole) << path;
    EXPECT_EQ(tokens.back(), "192.0.2.1") << path;
  }
  // The cache holds the body as read, up to the cap.
  EXPECT_EQ(root.read("/var/lib/zyt/aliases/url-cache/blocklist.txt").size(), kURLTableMaxBytes);

  // Exactly at the cap nothing is cut.
  const std::string exact = std::string(kURLTableMaxBytes - 10, '#') + "\n10.1.2.34";
  ASSERT_EQ(exact.size(), kURLTableMaxBytes);
  http.page("/exact", exact);
  EXPECT_EQ(fetch(http.url("/exact")), Strings{"10.1.2.34"});
}

TEST_F(URLTableTest, TheCacheFileAndNamesThatCannotBePaths) {
  http.page("/list", "<html><body>not a list</body></html>\n");
  EXPECT_EQ(fetch(http.url("/list")), Strings{});  // no address: still a success here
  EXPECT_EQ(root.read("/var/lib/zyt/aliases/url-cache/blocklist.txt"),
            "<html><body>not a list</body></html>\n");
  struct stat st {};
  ASSERT_EQ(::stat(root.path("/var/lib/zyt/aliases/url-cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(root.path("/var/lib/zyt/aliases/url-cache/blocklist.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  for (const std::string name : {"../x", "a/b", "", "Upper"}) {
    std::string error;
    fetch(http.url("/list"), &error, name);
    EXPECT_NE(error, "") << name;
  }
  EXPECT_FALSE(root.exists("/var/lib/zyt/aliases/x.txt"));
}

// Three URL tables (one failing, one unchanged-sized) and a host alias.
std::string refreshConfig(const test::ListServer& s) {
  json::Value doc = {
      {"firewall",
       {{"version", 2},
        {"aliases",
         {{{"id", "alias_a"}, {"name", "lista"}, {"type", "url_table"},
           {"entries", {s.url("/a"), "192.0.2.1"}}},
          {{"id", "alias_b"}, {"name", "listb"}, {"type", "url_table"},
           {"entries", {s.url("/gone"), "192.0.2.50", "192.0.2.51"}}},
          {{"id", "alias_c"}, {"name", "listc"}, {"type", "url_table"},
           {"entries", {s.url("/c"), "198.51.100.1"}}},
          {{"id", "alias_h"}, {"name", "hosts"}, {"type", "host"}, {"entries", {"192.0.2.9"}}}}}}},
      {"other", {{"keep", true}}}};
  return doc.dump(2);
}

json::Value storedAlias(const test::TempRoot& root, const std::string& id) {
  const json::Value doc = test::parseJson(root.read(kConfig));
  for (const auto& a : doc["firewall"]["aliases"]) {
    if (a["id"] == id) return a["entries"];
  }
  return nullptr;
}

TEST_F(URLTableTest, TheBackgroundRefreshSavesChangedEntriesOnly) {
  root.write(kConfig, refreshConfig(http));
  http.page("/a", "192.0.2.1\n192.0.2.2\n");
  http.page("/c", "198.51.100.1\n");
  int reapplies = 0;
  const auto reapply = [&] { ++reapplies; };

  EXPECT_EQ(refreshURLTablesOnce(reapply), 1u);
  EXPECT_EQ(reapplies, 1);
  EXPECT_EQ(storedAlias(root, "alias_a"), json::Value({http.url("/a"), "192.0.2.1", "192.0.2.2"}));
  // The failing list keeps its entries; the log says why.
  EXPECT_EQ(storedAlias(root, "alias_b"), json::Value({http.url("/gone"), "192.0.2.50",
                                                       "192.0.2.51"}));
  EXPECT_TRUE(logged("url_table \"listb\": refresh failed, keeping 2 cached entries: " +
                     http.url("/gone") + " responded HTTP 404"));
  EXPECT_TRUE(logged("url_table \"lista\": fetched 2 addresses"));
  EXPECT_TRUE(logged("url_table \"listc\": fetched 1 addresses"));
  EXPECT_EQ(test::parseJson(root.read(kConfig))["other"], json::Value({{"keep", true}}));

  // Nothing new: nothing saved, nothing loaded.
  const std::string before = root.read(kConfig);
  EXPECT_EQ(refreshURLTablesOnce(reapply), 0u);
  EXPECT_EQ(root.read(kConfig), before);
  EXPECT_EQ(reapplies, 1);

  // New addresses, same count: saved all the same.
  http.page("/c", "198.51.100.2\n");
  EXPECT_EQ(refreshURLTablesOnce(reapply), 1u);
  EXPECT_EQ(storedAlias(root, "alias_c"), json::Value({http.url("/c"), "198.51.100.2"}));
  EXPECT_EQ(reapplies, 2);

  // A page that yields no address keeps the last ones: an HTML page, a binary, an empty body.
  for (const char* page : {"<html><body>moved</body></html>\n", "\x1f\x8b\x08\x00\xff\xfe", ""}) {
    http.page("/c", page);
    EXPECT_EQ(refreshURLTablesOnce(reapply), 0u);
    EXPECT_EQ(storedAlias(root, "alias_c"), json::Value({http.url("/c"), "198.51.100.2"}));
  }
  EXPECT_TRUE(logged("url_table \"listc\": refresh failed, keeping 1 cached entries: the URL "
                     "returned no valid IPs or CIDRs"));
  EXPECT_EQ(reapplies, 2);
}

TEST_F(URLTableTest, EditsMadeDuringTheDownloadsAreKept) {
  root.write(kConfig, refreshConfig(http));
  // While /a is served: the host alias is edited, listc deleted and listb
  // pointed at another URL.
  http.page("/a", {200, "192.0.2.7\n", [this] {
                     const auto r = firewall::updateFirewallConfig([this](auto& cfg) {
                       cfg.aliases[3].entries = {"192.0.2.99"};
                       cfg.aliases[1].entries = {http.url("/other")};
                       cfg.aliases.erase(cfg.aliases.begin() + 2);
                       return config::write();
                     });
                     EXPECT_FALSE(r.error);
                   }});
  http.page("/gone", "192.0.2.60\n");
  http.page("/c", "198.51.100.3\n");
  // A stored name that is no alias name is skipped with a line, never a path.
  json::Value doc = test::parseJson(root.read(kConfig));
  doc["firewall"]["aliases"].push_back(
      {{"id", "alias_x"}, {"name", "../x"}, {"type", "url_table"}, {"entries", {http.url("/c")}}});
  root.write(kConfig, doc.dump(2));

  EXPECT_EQ(refreshURLTablesOnce([] {}), 1u);
  const json::Value after = test::parseJson(root.read(kConfig));
  const auto& aliases = after["firewall"]["aliases"];
  ASSERT_EQ(aliases.size(), 4u);
  EXPECT_EQ(aliases[0]["entries"], json::Value({http.url("/a"), "192.0.2.7"}));
  EXPECT_EQ(aliases[1]["entries"], json::Value({http.url("/other")}));
  EXPECT_EQ(aliases[2]["entries"], json::Value({"192.0.2.99"}));
  EXPECT_EQ(aliases[3]["id"], "alias_x");
  EXPECT_TRUE(logged("url_table \"../x\": refresh failed, keeping 0 cached entries: alias name "
                     "\"../x\" cannot name a cache file"));
  EXPECT_FALSE(root.exists("/var/lib/zyt/aliases/x.txt"));
}

TEST_F(URLTableTest, PopulateReplacesEntriesOnlyOnSuccess) {
  http.page("/list", "192.0.2.1\n192.0.2.1\n");  // duplicates remain
  Alias a{.id = "alias_1", .name = "feed", .type = "url_table",
          .entries = {http.url("/list"), "old"}};
  size_t n = 0;
  ASSERT_FALSE(populateURLTable(a, n));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(a.entries, (Strings{http.url("/list"), "192.0.2.1", "192.0.2.1"}));

  a.entries = {http.url("/missing"), "old"};
  EXPECT_TRUE(populateURLTable(a, n));
  EXPECT_EQ(a.entries, (Strings{http.url("/missing"), "old"}));
  Alias host{.name = "h", .type = "host"};
  EXPECT_EQ(populateURLTable(host, n).message(), "not a url_table alias");
}

}  // namespace
}  // namespace zyt::objects
