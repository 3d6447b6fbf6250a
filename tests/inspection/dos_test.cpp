#include "inspection/dos.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/json_value.h"
#include "support/json_text.h"
#include "support/api_call.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/traffic.h"

namespace zyt::inspection {
namespace {

using test::kConfig;

class DosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    root.write(kConfig, "{}");
    root.write("/tmp/.keep", "");  // the scratch directory
  }

  json::Value get() {
    const auto res = api.call("GET", "/api/firewall/dos");
    EXPECT_EQ(res.status, 200) << res.body;
    return test::parseJson(res.body);
  }
  std::string table() {
    return test::runTool({"nft", "list", "table", "inet", "zyt_dos"}).out;
  }

  test::TempRoot root;
  test::SignedInCaller api;
};

TEST_F(DosTest, RefusedSettingsSaveAndLoadNothing) {
  const std::string before = root.read(kConfig);
  const std::vector<test::RefusalCase> cases = {
      {"unknown type", "PUT", "/api/firewall/dos", R"({"attacks":[{"type":"ack_flood"}]})", 400,
       "invalid attack type ack_flood"},
      {"type twice", "PUT", "/api/firewall/dos",
       R"({"attacks":[{"type":"udp_flood"},{"type":"udp_flood"}]})", 400,
       "duplicate attack type udp_flood"},
      {"burst beyond 32 bits", "PUT", "/api/firewall/dos",
       R"({"enabled":true,"attacks":[{"type":"syn_flood","source_applied":true,"burst":4294967296}]})",
       400, "invalid burst for syn_flood"},
      {"not json", "PUT", "/api/firewall/dos", "{", 400, "invalid body"},
      {"no session", "GET", "/api/firewall/dos", "", 401, "not authenticated", false},
      {"other method", "POST", "/api/firewall/dos", "{}", 405, "method not allowed"},
  };
  test::expectRefusals(api, cases, [&] {
    EXPECT_EQ(root.read(kConfig), before);
    EXPECT_TRUE(test::runTool({"nft", "list", "table", "inet", "zyt_dos"}).error);
  });
}

TEST_F(DosTest, OneMeterStoredWithDefaultsAndShownBesideTheOthers) {
  const auto res = api.call("PUT", "/api/firewall/dos",
                            R"({"enabled":true,"attacks":[{"type":"syn_flood","source_applied":true}]})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"saved\":true,\"applied\":true}\n");
  EXPECT_NE(table().find("tcp flags syn / syn,ack meter syn_flood_src size 65536 { ip saddr "
                         "limit rate over 200/second burst 50 packets } counter packets 0 bytes 0 "
                         "drop comment \"dos-syn_flood-src\""),
            std::string::npos)
      << table();
  const json::Value v = get();
  EXPECT_EQ(v["enabled"], true);
  ASSERT_EQ(v["attacks"].size(), 5u);
  const char* order[] = {"syn_flood", "udp_flood", "tcp_flood", "icmp_flood", "ip_flood"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(v["attacks"][i]["type"], order[i]);
  EXPECT_EQ(v["attacks"][0]["label"], "SYN Flood");
  EXPECT_EQ(v["attacks"][0]["packet_rate"], 200);
  EXPECT_EQ(v["attacks"][0]["burst"], 50);
  EXPECT_EQ(v["attacks"][0]["source_applied"], true);
  EXPECT_EQ(v["attacks"][3]["packet_rate"], 50);
  EXPECT_EQ(v["attacks"][3]["source_applied"], false);
  EXPECT_EQ(v["attacks"][0]["source_dropped"], 0);
}

// The record fills the defaults, not the page: a stored rate of 0 (a hand
// edit, a restore) reads as the type's default, as the save would store it.
TEST_F(DosTest, AStoredZeroRateReadsAsTheDefault) {
  root.write(kConfig, R"({"firewall":{"dos":{"enabled":true,"attacks":[)"
                      R"({"type":"udp_flood","source_applied":true,"packet_rate":0,"burst":-1}]}}})");
  const json::Value v = get();
  ASSERT_EQ(v["attacks"].size(), 5u);
  EXPECT_EQ(v["attacks"][1]["type"], "udp_flood");
  EXPECT_EQ(v["attacks"][1]["source_applied"], true);
  EXPECT_EQ(v["attacks"][1]["packet_rate"], 500);
  EXPECT_EQ(v["attacks"][1]["burst"], 100);
}

// An antispoof-only setting stores no attacks; it must still read as on.
TEST_F(DosTest, AntispoofAloneLoadsTheFourMartianRulesAndReadsBackOn) {
  ASSERT_EQ(api.call("PUT", "/api/firewall/dos", R"({"antispoof":true,"attacks":[]})").status, 200);
  const std::string t = table();
  size_t rules = 0;
  for (size_t p = t.find("antispoof-martian"); p != std::string::npos;
       p = t.find("antispoof-martian", p + 1)) {
    ++rules;
  }
  EXPECT_EQ(rules, 4u) << t;
  EXPECT_EQ(t.find("meter"), std::string::npos);
  const json::Value v = get();
  EXPECT_EQ(v["antispoof"], true);
  EXPECT_EQ(v["enabled"], false);

  // Enabled with nothing to meter and antispoof off: the table goes.
  ASSERT_EQ(api.call("PUT", "/api/firewall/dos", R"({"enabled":true,"attacks":[]})").status, 200);
  EXPECT_TRUE(test::runTool({"nft", "list", "table", "inet", "zyt_dos"}).error);
}

TEST_F(DosTest, FloodDropsAreCountedPerMeterAndSharedKeysSummed) {
  test::ClientNetns client{"zyt-dos-" + std::to_string(::getpid())};
  std::string why;
  if (!client.add(&why)) GTEST_SKIP() << "no named namespace for the client: " << why;
  ASSERT_TRUE(client.link("zdos0", "192.0.2.1/24", "zdos1", "192.0.2.2/24", &why)) << why;
  ASSERT_EQ(api.call("PUT", "/api/firewall/dos",
                     R"({"enabled":true,"antispoof":true,"attacks":[
                       {"type":"udp_flood","source_applied":true,"packet_rate":1,"burst":5}]})")
                .status,
            200);
  ASSERT_EQ(test::sendUdpFrom(client.path(), "192.0.2.1", 9999, 200, 64), "");
  const json::Value v = get();
  const int64_t dropped = v["attacks"][1]["source_dropped"].get<int64_t>();
  EXPECT_GT(dropped, 150) << v.dump();
  EXPECT_LE(dropped, 200) << v.dump();
  EXPECT_EQ(v["attacks"][1]["dest_dropped"], 0);

  EXPECT_EQ(readDosCounters().at("udp_flood_src"), dropped);
}

TEST(DosCounters, RulesSharingAKeyAreSummed) {
  test::StandIns stand;
  stand.add("nft", R"({"nftables":[{"metainfo":{}},
    {"rule":{"comment":"antispoof-martian","expr":[{"counter":{"packets":3,"bytes":1}},{"drop":null}]}},
    {"rule":{"comment":"antispoof-martian","expr":[{"counter":{"packets":4,"bytes":1}}]}},
    {"rule":{"comment":"dos-syn_flood-dst","expr":[{"counter":{"packets":2,"bytes":1}}]}},
    {"rule":{"expr":[{"counter":{"packets":9,"bytes":1}}]}}]})");
  stand.prependToPath();
  EXPECT_EQ(readDosCounters(),
            (std::map<std::string, int64_t>{{"antispoof_martian", 7}, {"syn_flood_dst", 2}}));
  stand.add("nft", "", 1, "Error: No such file or directory");
  EXPECT_TRUE(readDosCounters().empty());
}

}  // namespace
}  // namespace zyt::inspection
