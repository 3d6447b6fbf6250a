#include "appliance/status/history.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/written_files.h"
#include "platform/text.h"
#include "platform/json_tape.h"
#include "platform/root.h"
#include "platform/tasks.h"
#include "platform/json_codec.h"

namespace zyt::appliance {

namespace {

[[maybe_unused]] const WrittenFile& kHistoryDecl = declareWrittenFile(kTrafficHistoryPath, 0644);

constexpr int64_t kKeepSecs = 604800;
constexpr size_t kMaxRecords = 12000;
constexpr size_t kMaxLine = size_t{1} << 20;

int64_t wallNow() { return text::nowUnixNano() / 1000000000; }

// Text the encoder writes as it is: printable ASCII with nothing to escape.
bool bareText(std::string_view s) {
  for (const char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

void appendTop(std::string& s, const char* name, const std::vector<TopEntry>& list) {
  if (list.empty()) return;
  s += name;
  for (size_t i = 0; i < list.size(); ++i) {
    s += i == 0 ? "[{\"key\":\"" : ",{\"key\":\"";
    s += list[i].key;
    s += "\",\"bytes\":";
    s += std::to_string(list[i].bytes);
    s += ",\"flows\":";
    s += std::to_string(list[i].flows);
    s += '}';
  }
  s += ']';
}

// What json::marshal writes for the record, by hand when no text in it needs
// escaping: a rewrite of the whole history is thousands of these.
std::string recordLine(const HistRecord& r) {
  bool bare = true;
  for (const auto& [k, v] : r.p) bare = bare && bareText(k);
  for (const auto& e : r.tk) bare = bare && bareText(e.key);
  for (const auto& e : r.ap) bare = bare && bareText(e.key);
  std::string s;
  if (!bare) {
    s = json::marshal(r);
    s.push_back('\n');
    return s;
  }
  s += "{\"t\":";
  s += std::to_string(r.t);
  s += ",\"b\":";
  s += std::to_string(r.b);
  s += ",\"f\":";
  s += std::to_string(r.f);
  if (!r.p.empty()) {
    s += ",\"p\":{";
    bool first = true;
    for (const auto& [k, v] : r.p) {
      if (!first) s += ',';
      first = false;
      s += '"';
      s += k;
      s += "\":";
      s += std::to_string(v);
    }
    s += '}';
  }
  appendTop(s, ",\"tk\":", r.tk);
  appendTop(s, ",\"ap\":", r.ap);
  s += "}\n";
  return s;
}

// Writes every kept record to the temporary file and renames it over the
// history only when all of it reached the disk; a partial file is removed.
void rewriteHistory(const std::vector<HistRecord>& kept) {
  const std::string path = sysPath(kTrafficHistoryPath);
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string data;
  for (const HistRecord& r : kept) data += recordLine(r);
  const bool wrote = !writeAll(fd, tmp, data);
  const bool closed = ::close(fd) == 0;
  if (!wrote || !closed || renameFile(tmp, path)) (void)removeFile(tmp);
}

}  // namespace

Error decodeHistLine(std::string_view line, json::Tape& tape, HistRecord& out) {
  if (tape.read(line, false)) return json::decodeValue(tape.root(), out);
  return json::decodeFirst(line, out);
}

std::mutex& trafficHistMu() {
  static std::mutex mu;
  return mu;
}

std::vector<HistRecord> loadTrafficHistoryLocked() {
  std::vector<HistRecord> out;
  std::string data;
  if (readFile(sysPath(kTrafficHistoryPath), data)) return out;
  json::Tape tape;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) nl = data.size();
    const std::string_view raw = std::string_view(data).substr(pos, nl - pos);
    pos = nl + 1;
    if (raw.size() > kMaxLine) continue;  // a damaged line; the rest still reads
    const std::string_view line = text::trimSpace(raw);
    if (line.empty()) continue;
    HistRecord r;
    if (decodeHistLine(line, tape, r)) continue;
    out.push_back(std::move(r));
  }
  return out;
}

void pruneTrafficHistory(int64_t nowUnix) {
  std::vector<HistRecord> loaded = loadTrafficHistoryLocked();
  std::vector<HistRecord> kept;
  kept.reserve(loaded.size());
  for (HistRecord& r : loaded) {
    if (r.t >= nowUnix - kKeepSecs) kept.push_back(std::move(r));
  }
  if (kept.size() > kMaxRecords) kept.erase(kept.begin(), kept.end() - kMaxRecords);
  if (kept.size() == loaded.size()) return;
  rewriteHistory(kept);
}

void snapshotTraffic(const HistorySource& src) {
  std::vector<Flow> flows;
  if (Error e = (src.flows ? src.flows : readConntrackFlows)(flows)) return;
  const auto ipApp = readNdpiIPMap();
  std::unordered_map<std::string, TopEntry> talkers, apps;
  HistRecord rec;
  for (Flow& f : flows) {
    rec.p[f.proto] = satAdd(rec.p[f.proto], f.bytes);
    if (!f.src_ip.empty()) agg(talkers, f.src_ip, f.bytes);
    labelFlow(f, ipApp);
    if (!f.app.empty()) agg(apps, f.app, f.bytes);
    rec.b = satAdd(rec.b, f.bytes);
  }
  rec.t = src.nowUnix ? src.nowUnix() : wallNow();
  rec.f = static_cast<int64_t>(flows.size());
  rec.tk = topN(talkers, 5);
  rec.ap = topN(apps, 5);
  const std::string line = recordLine(rec);

  std::lock_guard lk(trafficHistMu());
  const std::string path = sysPath(kTrafficHistoryPath);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)writeAll(fd, path, line);
  ::close(fd);
  pruneTrafficHistory(rec.t);
}

void startTrafficHistory() {
  spawnTask("traffic history", [] {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += std::chrono::seconds(60);
      std::this_thread::sleep_until(next);
      runGuarded("traffic history", [] { snapshotTraffic(); });
      // A sample that overran its minute delays the next; none is made up.
      const auto now = std::chrono::steady_clock::now();
      if (now > next) next = now;
    }
  });
}

std::vector<TopEntry> topFromTotals(const std::map<std::string, int64_t>& m, size_t n) {
  std::vector<TopEntry> out;
  for (const auto& [k, b] : m) {
    if (!k.empty()) out.push_back({k, b, 0});
  }
  const size_t keep = std::min(n, out.size());
  std::partial_sort(out.begin(), out.begin() + static_cast<ptrdiff_t>(keep), out.end(),
                    [](const TopEntry& a, const TopEntry& b) { return a.bytes > b.bytes; });
  out.resize(keep);
  return out;
}

HistoryReply bucketHistory(const std::vector<HistRecord>& recs, const std::string& range,
                           int64_t nowUnix) {
  int64_t window = 86400, bucket = 900;
  if (range == "1h") {
    window = 3600;
    bucket = 60;
  } else if (range == "7d") {
    window = 7 * 86400;
    bucket = 10800;
  }
  struct BucketAgg {
    int64_t sumBytes = 0, sumFlows = 0, n = 0;
  };
  std::map<int64_t, BucketAgg> buckets;
  std::map<std::string, int64_t> talkers, apps;
  HistoryReply out;
  out.bucket_secs = bucket;
  for (const HistRecord& r : recs) {
    if (r.t < nowUnix - window) continue;
    ++out.samples;
    const int64_t start = r.t / bucket * bucket;
    BucketAgg& a = buckets[start];
    a.sumBytes = satAdd(a.sumBytes, r.b);
    a.sumFlows = satAdd(a.sumFlows, r.f);
    ++a.n;
    for (const TopEntry& e : r.tk) talkers[e.key] = satAdd(talkers[e.key], e.bytes);
    for (const TopEntry& e : r.ap) apps[e.key] = satAdd(apps[e.key], e.bytes);
  }
  for (const auto& [t, a] : buckets) out.series.push_back({t, a.sumBytes / a.n, a.sumFlows / a.n});
  out.top_talkers = topFromTotals(talkers, 10);
  out.top_apps = topFromTotals(apps, 10);
  return out;
}

}  // namespace zyt::appliance

ZYT_JSON_INSTANTIATE(zyt::appliance::HistRecord);
ZYT_JSON_INSTANTIATE(zyt::appliance::SeriesPoint);
ZYT_JSON_INSTANTIATE(zyt::appliance::HistoryReply);
