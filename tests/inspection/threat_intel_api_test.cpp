#include "inspection/api/threat_intel_api.h"

#include <gtest/gtest.h>

#include <string>

#include "model/config_store.h"
#include "inspection/threat_feeds.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "support/api_call.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::inspection {
namespace {

using test::kConfig;

class ThreatIntelApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No table is listed here: the stats read finds none.
    stand.add("nft", "", 1, "Error: No such file or directory");
    stand.prependToPath();
  }
  test::TempRoot root;
  test::StandIns stand;
  test::SignedInCaller api;
};

TEST_F(ThreatIntelApiTest, PutKeepsTheStatusOfFeedsByIdAndRefusesBadEntries) {
  root.write(kConfig, R"({"firewall":{"threat_intel":{"enabled":true,"feeds":[
    {"id":"a","name":"A","url":"http://a.example/","format":"hostfile","enabled":true,
     "last_success":"2026-01-02T03:04:05Z","last_error":"old","entry_count":3,"bytes_fetched":9},
    {"id":"a","name":"A2","entry_count":7}],"allowlist":[],"blocklist":[]}}})");
  const std::string stored = root.read(kConfig);
  const std::vector<test::RefusalCase> refusals = {
      {"blocklist", "PUT", "/api/firewall/threat-intel", R"({"blocklist":["ok.example","bad;x"]})",
       400, "invalid blocklist entry: bad;x"},
      {"allowlist", "PUT", "/api/firewall/threat-intel", R"({"allowlist":["x..y"]})", 400,
       "invalid allowlist entry: x..y"},
      {"body", "PUT", "/api/firewall/threat-intel", R"({"feeds":{}})", 400, "invalid body"},
      {"method", "DELETE", "/api/firewall/threat-intel", "", 405, "method not allowed"},
      {"refresh method", "GET", "/api/firewall/threat-intel/refresh", "", 405,
       "method not allowed"},
      {"session", "GET", "/api/firewall/threat-intel", "", 401, "not authenticated", false},
  };
  test::expectRefusals(api, refusals, [&] { EXPECT_EQ(root.read(kConfig), stored); });

  const auto res = api.call("PUT", "/api/firewall/threat-intel", R"({"enabled":true,"feeds":[
    {"id":"a","name":"renamed","entry_count":100,"bytes_fetched":5,"last_error":"body"},
    {"id":"b","name":"new","entry_count":4}],"allowlist":["192.0.2.0/24"],"blocklist":[" Bad.Example "]})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"saved\":true}\n");
  const auto cfg = firewall::readFirewallConfigV2().threat_intel;
  ASSERT_EQ(cfg.feeds.size(), 2u);
  EXPECT_EQ(cfg.feeds[0].name, "renamed");
  EXPECT_EQ(cfg.feeds[0].entry_count, 7);  // the last stored feed of that id
  EXPECT_EQ(cfg.feeds[0].last_error, "");
  EXPECT_FALSE(cfg.feeds[0].last_success.unixNano.has_value());
  EXPECT_EQ(cfg.feeds[0].bytes_fetched, 5);
  EXPECT_EQ(cfg.feeds[1].entry_count, 4);  // a new id keeps the body's status

  const json::Value got = test::parseJson(api.call("GET", "/api/firewall/threat-intel").body);
  EXPECT_EQ(got["blocklist"], json::Value::array({" Bad.Example "}));
  EXPECT_EQ(got["stats"], test::parseJson(R"({"total_domains":0,"total_ips":0,"total_urls":0,
    "blocks_today":0,"last_refresh":"0001-01-01T00:00:00Z"})"));
}

TEST_F(ThreatIntelApiTest, SeedActsOnlyOnARecordNeverConfigured) {
  root.write(kConfig, R"({"firewall":{}})");
  ASSERT_FALSE(seedDefaultThreatIntel());
  auto ti = firewall::readFirewallConfigV2().threat_intel;
  EXPECT_TRUE(ti.enabled);
  ASSERT_EQ(ti.feeds.size(), 6u);
  EXPECT_EQ(ti.feeds[0].id, "urlhaus_domains");
  EXPECT_EQ(ti.feeds[5].id, "urlhaus_urls");
  EXPECT_TRUE(ti.feeds[3].builtin);
  EXPECT_EQ(ti.allowlist.size(), 40u);
  EXPECT_EQ(ti.allowlist[0], "192.168.0.0/24");
  EXPECT_NE(root.read(kConfig).find("\"blocklist\": []"), std::string::npos);

  // An emptied feed list (stored []) or a switched-on record stays as it is.
  for (const char* stored : {R"({"firewall":{"threat_intel":{"enabled":false,"feeds":[],
                                 "allowlist":["mine.example"],"blocklist":[]}}})",
                             R"({"firewall":{"threat_intel":{"enabled":true,"feeds":null}}})"}) {
    root.write(kConfig, stored);
    const std::string before = root.read(kConfig);
    ASSERT_FALSE(seedDefaultThreatIntel());
    EXPECT_EQ(root.read(kConfig), before);
  }
}

}  // namespace
}  // namespace zyt::inspection
