#include "appliance/status/samplers.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/root.h"
#include "platform/json_codec.h"

namespace zyt::appliance {

namespace {

uint64_t readU64(std::string_view s) {
  uint64_t v = 0;
  return text::parseUint(s, 10, 64, v) ? 0 : v;
}

double readFloat(const std::string& s) {
  // strconv.ParseFloat for the plain decimals of /proc/stat.
  if (s.empty()) return 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  return (end && *end == '\0') ? v : 0;
}

std::string clockText(int64_t unixNano, bool seconds) {
  const time_t t = static_cast<time_t>(unixNano / 1000000000);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[16];
  if (seconds) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  }
  return buf;
}

double rateGbps(uint64_t now, uint64_t before, double dt) {
  if (now < before) return 0;
  return static_cast<double>(now - before) * 8 / 1e9 / dt;
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> tryReadNetBytesPair() {
  std::string data;
  if (readFile(sysPath("/proc/net/dev"), data)) return std::nullopt;
  uint64_t rx = 0, tx = 0;
  for (const std::string& line : text::split(data, "\n")) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (text::trimSpace(std::string_view(line).substr(0, colon)) == "lo") continue;
    const std::vector<std::string> f = text::fields(std::string_view(line).substr(colon + 1));
    if (f.size() <= 8) continue;
    rx += readU64(f[0]);
    tx += readU64(f[8]);
  }
  return std::pair{rx, tx};
}

std::pair<uint64_t, uint64_t> readNetBytesPair() {
  return tryReadNetBytesPair().value_or(std::pair<uint64_t, uint64_t>{0, 0});
}

std::optional<std::pair<double, double>> tryReadCPUStat() {
  std::string data;
  if (readFile(sysPath("/proc/stat"), data)) return std::nullopt;
  for (const std::string& line : text::split(data, "\n")) {
    if (!line.starts_with("cpu ")) continue;
    const std::vector<std::string> f = text::fields(line);
    double total = 0, idle = 0;
    for (size_t i = 1; i < f.size(); ++i) {
      const double v = readFloat(f[i]);
      total += v;
      if (i == 4) idle = v;
    }
    return std::pair{idle, total};
  }
  return std::pair{0.0, 0.0};
}

std::pair<double, double> readCPUStat() {
  return tryReadCPUStat().value_or(std::pair<double, double>{0, 0});
}

void ThroughputSampler::begin(std::optional<std::pair<uint64_t, uint64_t>> totals,
                              int64_t nowUnixNano) {
  havePrev_ = totals.has_value();
  if (totals) prev_ = *totals;
  prevAt_ = nowUnixNano;
}

void ThroughputSampler::tick(std::optional<std::pair<uint64_t, uint64_t>> totals,
                             int64_t whenUnixNano) {
  if (!totals) return;  // keep the previous reading for the next tick
  if (!havePrev_) {
    begin(totals, whenUnixNano);
    return;
  }
  const double dt = static_cast<double>(whenUnixNano - prevAt_) / 1e9;
  if (dt > 0) {
    const TputPoint p{whenUnixNano, rateGbps(totals->first, prev_.first, dt),
                      rateGbps(totals->second, prev_.second, dt)};
    std::unique_lock lock(mu_);
    history_.push_back(p);
    if (history_.size() > kMaxPoints) {
      history_.erase(history_.begin(), history_.end() - kMaxPoints);
    }
  }
  prev_ = *totals;
  prevAt_ = whenUnixNano;
}

double ThroughputSampler::currentGbps() const {
  std::shared_lock lock(mu_);
  if (history_.empty()) return 0;
  return history_.back().inbound + history_.back().outbound;
}

double ThroughputSampler::deltaPct() const {
  std::shared_lock lock(mu_);
  if (history_.size() < 2) return 0;
  const double base = history_.front().inbound + history_.front().outbound;
  const double now = history_.back().inbound + history_.back().outbound;
  if (base < 1e-6) return 0;
  return (now - base) / base * 100;
}

std::vector<TrafficPoint> ThroughputSampler::snapshot(int64_t nowUnixNano) const {
  std::vector<TputPoint> copy = points();
  std::vector<TrafficPoint> out;
  if (copy.empty()) {
    out.push_back({clockText(nowUnixNano, false), 0, 0});
    return out;
  }
  out.reserve(copy.size());
  for (const TputPoint& p : copy) out.push_back({clockText(p.whenUnixNano, true), p.inbound, p.outbound});
  return out;
}

std::vector<TputPoint> ThroughputSampler::points() const {
  std::shared_lock lock(mu_);
  return history_;
}

void CPUSampler::begin(std::optional<std::pair<double, double>> stat) {
  havePrev_ = stat.has_value();
  if (stat) prev_ = *stat;
}

void CPUSampler::tick(std::optional<std::pair<double, double>> stat) {
  if (!stat) return;
  if (!havePrev_) {
    begin(stat);
    return;
  }
  const double dTotal = stat->second - prev_.second;
  const double dIdle = stat->first - prev_.first;
  double load = 0;
  if (dTotal > 0) {
    load = (1 - dIdle / dTotal) * 100;
    if (load < 0) load = 0;
    if (load > 100) load = 100;
  }
  {
    std::unique_lock lock(mu_);
    pct_ = load;
  }
  prev_ = *stat;
}

double CPUSampler::pct() const {
  std::shared_lock lock(mu_);
  return pct_;
}

ThroughputSampler& throughputSampler() {
  static ThroughputSampler s;
  return s;
}

CPUSampler& cpuSampler() {
  static CPUSampler s;
  return s;
}

void sampleThroughput() {
  ThroughputSampler& s = throughputSampler();
  s.begin(tryReadNetBytesPair(), text::nowUnixNano());
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::seconds(10);
    std::this_thread::sleep_until(next);
    s.tick(tryReadNetBytesPair(), text::nowUnixNano());
  }
}

void sampleCPU() {
  CPUSampler& s = cpuSampler();
  s.begin(tryReadCPUStat());
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::seconds(1);
    std::this_thread::sleep_until(next);
    s.tick(tryReadCPUStat());
  }
}

double currentThroughputGbps() { return throughputSampler().currentGbps(); }
double throughputDeltaPct() { return throughputSampler().deltaPct(); }
std::vector<TrafficPoint> trafficHistorySnapshot() {
  return throughputSampler().snapshot(text::nowUnixNano());
}
double readCPUPct() { return cpuSampler().pct(); }

}  // namespace zyt::appliance

ZYT_JSON_INSTANTIATE(zyt::appliance::TrafficPoint);
