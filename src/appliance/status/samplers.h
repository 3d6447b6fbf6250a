#pragma once
// The two live measurements the dashboard cannot take on its request path:
// total network throughput every 10 seconds into a short history, and the
// processor load every second. Readers copy the values under a read lock.
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace zyt::appliance {

struct TputPoint {
  int64_t whenUnixNano = 0;
  double inbound = 0;   // Gbit/s
  double outbound = 0;  // Gbit/s
};

struct TrafficPoint {
  std::string t;
  double inbound = 0;
  double outbound = 0;

  static constexpr std::string_view jsonName = "trafficPoint";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{
        field("t", &TrafficPoint::t),
        field("inbound", &TrafficPoint::inbound),
        field("outbound", &TrafficPoint::outbound),
    };
  }
};

// Received and transmitted bytes over every interface but "lo"; (0, 0) when
// "/proc/net/dev" cannot be read.
std::pair<uint64_t, uint64_t> readNetBytesPair();
// (idle ticks, total ticks) of the all-processors line of "/proc/stat";
// (0, 0) when it cannot be read or has no such line.
std::pair<double, double> readCPUStat();

// The same readings, nothing when the file cannot be read: a sampler skips
// such a tick rather than take a false difference against zero totals.
std::optional<std::pair<uint64_t, uint64_t>> tryReadNetBytesPair();
std::optional<std::pair<double, double>> tryReadCPUStat();

class ThroughputSampler {
 public:
  static constexpr size_t kMaxPoints = 25;

  // The first reading; ticks measure against it.
  void begin(std::optional<std::pair<uint64_t, uint64_t>> totals, int64_t nowUnixNano);
  // One tick at time `whenUnixNano` with that moment's totals.
  void tick(std::optional<std::pair<uint64_t, uint64_t>> totals, int64_t whenUnixNano);

  double currentGbps() const;
  double deltaPct() const;
  std::vector<TrafficPoint> snapshot(int64_t nowUnixNano) const;
  std::vector<TputPoint> points() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<TputPoint> history_;
  // Touched only by the sampling task.
  bool havePrev_ = false;
  std::pair<uint64_t, uint64_t> prev_{};
  int64_t prevAt_ = 0;
};

class CPUSampler {
 public:
  void begin(std::optional<std::pair<double, double>> stat);
  void tick(std::optional<std::pair<double, double>> stat);
  double pct() const;

 private:
  mutable std::shared_mutex mu_;
  double pct_ = 0;
  bool havePrev_ = false;
  std::pair<double, double> prev_{};
};

// The process-wide samplers the tasks feed and the dashboard reads.
ThroughputSampler& throughputSampler();
CPUSampler& cpuSampler();

// The tasks: never return while the process runs.
void sampleThroughput();
void sampleCPU();

double currentThroughputGbps();
double throughputDeltaPct();
std::vector<TrafficPoint> trafficHistorySnapshot();
double readCPUPct();

}  // namespace zyt::appliance

ZYT_JSON_EXTERN(zyt::appliance::TrafficPoint);
