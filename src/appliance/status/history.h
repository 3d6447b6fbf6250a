#pragma once
// The traffic history: one summary of the connection table a minute,
// appended to "/var/lib/zyt/traffic-history.jsonl" (at most 7 days and
// 12000 records), and its averaged buckets for the history route.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "appliance/status/flows.h"
#include "platform/json.h"

namespace zyt::appliance {

inline constexpr const char* kTrafficHistoryPath = "/var/lib/zyt/traffic-history.jsonl";

struct HistRecord {
  int64_t t = 0, b = 0, f = 0;
  json::Map<int64_t> p;
  std::vector<TopEntry> tk, ap;

  static constexpr std::string_view jsonName = "histRecord";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    using R = HistRecord;
    return json::Fields{field("t", &R::t),  field("b", &R::b),
                      field("f", &R::f),  field("p", &R::p, kOmitEmpty),
                      field("tk", &R::tk, kOmitEmpty), field("ap", &R::ap, kOmitEmpty)};
  }
};

struct SeriesPoint {
  int64_t t = 0, bytes = 0, flows = 0;
  static constexpr std::string_view jsonName = "seriesPoint";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("t", &SeriesPoint::t), field("bytes", &SeriesPoint::bytes),
                      field("flows", &SeriesPoint::flows)};
  }
};

struct HistoryReply {
  std::vector<SeriesPoint> series;
  std::vector<TopEntry> top_talkers, top_apps;
  int64_t samples = 0, bucket_secs = 0;
  static constexpr std::string_view jsonName = "historyReply";
  static constexpr auto jsonFields() {
    using json::field;
    using R = HistoryReply;
    return json::Fields{field("series", &R::series), field("top_talkers", &R::top_talkers),
                      field("top_apps", &R::top_apps), field("samples", &R::samples),
                      field("bucket_secs", &R::bucket_secs)};
  }
};

// Serialises every reader and writer of the history file: a work lock of
// rank 2 (platform/guarded.h).
std::mutex& trafficHistMu();

// What the sampler reads and when; tests give their own.
struct HistorySource {
  std::function<Error(std::vector<Flow>&)> flows = readConntrackFlows;
  std::function<int64_t()> nowUnix;  // default: the wall clock
};

void startTrafficHistory();
void snapshotTraffic(const HistorySource& src = {});
// Called with trafficHistMu() held.
void pruneTrafficHistory(int64_t nowUnix);
// One stored line, as json::decodeFirst reads it, without the value tree:
// read flat into `tape` (kept by the caller for its room) when it can be.
Error decodeHistLine(std::string_view line, json::Tape& tape, HistRecord& out);
std::vector<HistRecord> loadTrafficHistoryLocked();
std::vector<TopEntry> topFromTotals(const std::map<std::string, int64_t>& m, size_t n);
// The reply for a "range" value at time `nowUnix`, over loaded records.
HistoryReply bucketHistory(const std::vector<HistRecord>& recs, const std::string& range,
                           int64_t nowUnix);

}  // namespace zyt::appliance

ZYT_JSON_EXTERN(zyt::appliance::HistRecord);
ZYT_JSON_EXTERN(zyt::appliance::SeriesPoint);
ZYT_JSON_EXTERN(zyt::appliance::HistoryReply);
