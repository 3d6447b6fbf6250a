#include "appliance/status/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/text.h"
#include "platform/root.h"
#include "support/api_call.h"
#include "support/temp_root.h"
#include "platform/json_tape.h"
#include "platform/json_value.h"
#include "support/json_text.h"

namespace zyt::appliance {
namespace {

constexpr int64_t kNow = 1800000000;  // a multiple of 60

std::string rec(int64_t t, int64_t b = 0, int64_t f = 0, const char* extra = "") {
  return fmt::format(R"({{"t":{},"b":{},"f":{}{}}})", t, b, f, extra) + "\n";
}

HistorySource fakeSource(std::vector<Flow> flows, int64_t now) {
  return {[flows](std::vector<Flow>& out) {
            out = flows;
            return Error();
          },
          [now] { return now; }};
}

Flow flow(const char* proto, const char* src, const char* dst, int64_t dport, int64_t bytes) {
  Flow f;
  f.proto = proto;
  f.src_ip = src;
  f.dst_ip = dst;
  f.dst_port = dport;
  f.bytes = bytes;
  f.app = appLabel(proto, dport);
  return f;
}

// The flat line reader gives what the generic decoder gives, the error
// included, whatever form the line has.
TEST(HistLine, DecodesAsTheGenericDecoder) {
  const std::string cases[] = {
      R"({"t":1800000000,"b":1234,"f":3,"p":{"tcp":1000,"udp":234},"tk":[{"key":"10.0.0.1","bytes":9,"flows":1}],"ap":[{"key":"DNS","bytes":5,"flows":2}]})",
      R"({"t":5,"b":0,"f":0})",
      R"( { "f" : -7 , "t" : 0 , "p" : { } , "tk" : [ ] , "ap" : [ { "flows" : 1 , "key" : "" } ] } )",
      R"({"t":999999999999999999,"b":-999999999999999999})",
      R"({"t":1} {"t":2})",
      R"({})",
      R"({"t":1000000000000000000})",
      R"({"t":1.5})",
      R"({"t":1e3})",
      R"({"t":01})",
      R"({"t":"1"})",
      R"({"T":1})",
      R"({"t":1,"t":2})",
      R"({"t":1,"x":2})",
      R"({"t":1,"p":{"tcp":1,"tcp":2}})",
      R"({"t":1,"p":null})",
      R"({"t":1,"tk":[{"key":"a\u0062"}]})",
      R"({"t":1,"tk":[{"key":"a","key":"b"}]})",
      R"({"t":1,"tk":[{"key":"a","bytes":1,}]})",
      R"({"t":1,"b":2)",
      "",
      "{\"t\":1,\"tk\":[{\"key\":\"caf\xe9\"}]}",
      R"({"t":2,"tk":[{"key":"\ud83d\ude00","flows":"x"}]})",
  };
  json::Tape tape;
  for (const std::string& line : cases) {
    HistRecord got;
    got.t = -1;
    const Error err = decodeHistLine(line, tape, got);
    HistRecord want;
    want.t = -1;
    const Error wantErr = json::decodeFirst(line, want);
    EXPECT_EQ(err.message(), wantErr.message()) << line;
    EXPECT_EQ(json::marshal(got), json::marshal(want)) << line;
    EXPECT_EQ(got.p.isNil(), want.p.isNil()) << line;
  }
}

class History : public ::testing::Test {
 protected:
  void SetUp() override { resetDNSCacheForTest(); }
  test::TempRoot root;
};

TEST_F(History, SnapshotAppendsOneRecord) {
  root.write("/var/lib/zyt/.keep", "");
  std::vector<Flow> flows;
  for (int i = 0; i < 7; ++i) {
    flows.push_back(flow("tcp", fmt::format("10.0.0.{}", i).c_str(), "192.0.2.1", 443, 100 * (i + 1)));
  }
  flows.push_back(flow("udp", "10.0.0.1", "192.0.2.53", 53, 5));
  snapshotTraffic(fakeSource(flows, kNow));
  const auto recs = [] {
    std::lock_guard lk(trafficHistMu());
    return loadTrafficHistoryLocked();
  }();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].t, kNow);
  EXPECT_EQ(recs[0].b, 2805);
  EXPECT_EQ(recs[0].f, 8);
  EXPECT_EQ(recs[0].p.at("udp"), 5);
  ASSERT_EQ(recs[0].tk.size(), 5u);
  EXPECT_EQ(recs[0].tk[0].key, "10.0.0.6");
  ASSERT_EQ(recs[0].ap.size(), 2u);
  EXPECT_EQ(recs[0].ap[0].key, "HTTPS/TLS");
  EXPECT_EQ(recs[0].ap[0].flows, 7);
  struct stat st{};
  ASSERT_EQ(stat(root.path(kTrafficHistoryPath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // An empty table still records its minute, without the empty lists.
  snapshotTraffic(fakeSource({}, kNow + 60));
  EXPECT_EQ(root.read(kTrafficHistoryPath).substr(root.read(kTrafficHistoryPath).rfind("{\"t\"")),
            rec(kNow + 60));
  // A table that cannot be read loses the minute.
  snapshotTraffic({[](std::vector<Flow>&) { return Error("no table"); }, [] { return kNow; }});
  EXPECT_EQ(text::split(root.read(kTrafficHistoryPath), "\n").size(), 3u);
}

TEST_F(History, PruneDropsOldAndSurplusOnly) {
  const std::string fresh = rec(kNow - 10) + "not json\n" + rec(kNow - 5);
  root.write(kTrafficHistoryPath, fresh);
  snapshotTraffic(fakeSource({}, kNow));
  // Nothing dropped: the undecodable line stays and nothing is rewritten.
  EXPECT_EQ(root.read(kTrafficHistoryPath), fresh + rec(kNow));

  root.write(kTrafficHistoryPath, rec(kNow - 604801) + "junk\n" + rec(kNow - 604800));
  snapshotTraffic(fakeSource({}, kNow));
  EXPECT_EQ(root.read(kTrafficHistoryPath), rec(kNow - 604800) + rec(kNow));
  EXPECT_FALSE(root.exists(std::string(kTrafficHistoryPath) + ".tmp"));

  std::string many;
  for (int i = 0; i < 12004; ++i) many += rec(kNow - 20000 + i);
  root.write(kTrafficHistoryPath, many);
  snapshotTraffic(fakeSource({}, kNow));
  const auto lines = text::split(root.read(kTrafficHistoryPath), "\n");
  ASSERT_EQ(lines.size(), 12001u);
  EXPECT_EQ(lines[0] + "\n", rec(kNow - 20000 + 5));
}

// A rewrite writes each kept record as the encoder would, escapes included.
TEST_F(History, RewriteWritesWhatTheEncoderWrites) {
  std::vector<HistRecord> kept(4);
  kept[0].t = kNow - 3;
  kept[1] = {kNow - 2, -5, 7, {}, {{"10.0.0.1", 9, 1}, {"10.0.0.2", 8, 0}}, {{"DNS", 5, 2}}};
  kept[1].p["udp"] = 3;
  kept[1].p["tcp"] = -4;
  kept[2] = {kNow - 1, 1, 1, {}, {{"a<b>&\"c\"\\", 1, 1}}, {{"caf\xc3\xa9", 2, 2}}};
  kept[3] = {kNow, 0, 0, {}, {}, {{"", 0, 0}}};
  kept[3].p["x\ty"] = 1;
  std::string want;
  for (const auto& r : kept) want += json::marshal(r) + "\n";
  root.write(kTrafficHistoryPath, rec(kNow - 700000) + want);
  {
    std::lock_guard lk(trafficHistMu());
    pruneTrafficHistory(kNow);
  }
  EXPECT_EQ(root.read(kTrafficHistoryPath), want);
}

TEST_F(History, PruneThatCannotWriteKeepsTheFile) {
  const std::string old = rec(kNow - 700000) + rec(kNow - 1);
  root.write(kTrafficHistoryPath, old);
  // The temporary name is taken by a non-empty directory: open fails.
  root.write(std::string(kTrafficHistoryPath) + ".tmp/x", "");
  {
    std::lock_guard lk(trafficHistMu());
    pruneTrafficHistory(kNow);
  }
  EXPECT_EQ(root.read(kTrafficHistoryPath), old);
}

TEST_F(History, BucketsAndRanges) {
  const int64_t T = kNow - 600;
  const std::vector<HistRecord> recs = {
      {T + 40, 100, 2, {}, {{"a", 10, 1}, {"b", 5, 1}}, {{"DNS", 7, 1}}},
      {T + 50, 300, 5, {}, {{"a", 1, 1}}, {}},
      {T + 130, 50, 1, {}, {}, {}},
      {kNow - 7200, 1, 1, {}, {{"old", 99, 1}}, {}},
  };
  const HistoryReply h = bucketHistory(recs, "1h", kNow);
  EXPECT_EQ(h.bucket_secs, 60);
  EXPECT_EQ(h.samples, 3);
  ASSERT_EQ(h.series.size(), 2u);
  EXPECT_EQ(h.series[0].t, T);
  EXPECT_EQ(h.series[0].bytes, 200);
  EXPECT_EQ(h.series[0].flows, 3);
  EXPECT_EQ(h.series[1].t, T + 120);
  ASSERT_EQ(h.top_talkers.size(), 2u);
  EXPECT_EQ(h.top_talkers[0].key, "a");
  EXPECT_EQ(h.top_talkers[0].bytes, 11);
  EXPECT_EQ(h.top_talkers[0].flows, 0);
  EXPECT_EQ(h.top_apps[0].key, "DNS");

  for (const char* r : {"24h", "30d", "", "1H"}) {
    const HistoryReply d = bucketHistory(recs, r, kNow);
    EXPECT_EQ(d.bucket_secs, 900) << r;
    EXPECT_EQ(d.samples, 4) << r;
  }
  EXPECT_EQ(bucketHistory(recs, "7d", kNow).bucket_secs, 10800);
}

TEST_F(History, Route) {
  const test::SignedInCaller api;
  EXPECT_EQ(api.call("GET", "/api/traffic/history?range=1h").body,
            R"({"series":[],"top_talkers":[],"top_apps":[],"samples":0,"bucket_secs":60})" "\n");
  const int64_t now = text::nowUnixNano() / 1000000000;
  root.write(kTrafficHistoryPath, rec(now - 30, 10, 1) + rec(now - 90000, 5, 1));
  const auto doc = test::parseJson(api.call("GET", "/api/traffic/history").body);
  EXPECT_EQ(doc["samples"], 1);
  EXPECT_EQ(doc["series"][0]["bytes"], 10);
  EXPECT_EQ(api.call("GET", "/api/traffic/history", "", false).status, 401);
}

}  // namespace
}  // namespace zyt::appliance
