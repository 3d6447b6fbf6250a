#include "appliance/status/samplers.h"

#include <gtest/gtest.h>

#include "support/temp_root.h"

namespace zyt::appliance {
namespace {

constexpr int64_t kSec = 1000000000;
using Totals = std::pair<uint64_t, uint64_t>;

TEST(ThroughputSampler, RatesHistoryAndDelta) {
  ThroughputSampler s;
  EXPECT_EQ(s.currentGbps(), 0);
  EXPECT_EQ(s.deltaPct(), 0);
  const auto empty = s.snapshot(0);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].t.size(), 5u);  // hours and minutes only
  EXPECT_EQ(empty[0].inbound, 0);

  s.begin(Totals{0, 1000}, 0);
  s.tick(Totals{1250000000, 500}, 10 * kSec);  // transmit fell: 0
  ASSERT_EQ(s.points().size(), 1u);
  EXPECT_DOUBLE_EQ(s.points()[0].inbound, 1.0);
  EXPECT_EQ(s.points()[0].outbound, 0);
  EXPECT_EQ(s.deltaPct(), 0);  // one entry
  EXPECT_EQ(s.snapshot(0)[0].t.size(), 8u);

  s.tick(Totals{1250000000 + 2500000000ull, 500}, 20 * kSec);  // 2.0
  EXPECT_DOUBLE_EQ(s.currentGbps(), 2.0);
  EXPECT_DOUBLE_EQ(s.deltaPct(), 100);

  // An unreadable file skips the tick: no zero sample, no huge one after it.
  s.tick(std::nullopt, 30 * kSec);
  s.tick(Totals{1250000000 + 2500000000ull + 625000000, 500}, 40 * kSec);
  ASSERT_EQ(s.points().size(), 3u);
  EXPECT_DOUBLE_EQ(s.points()[2].inbound, 0.25);
  EXPECT_DOUBLE_EQ(s.deltaPct(), -75);

  // Same time twice: no sample, but the reading moves on.
  s.tick(Totals{1ull << 40, 500}, 40 * kSec);
  EXPECT_EQ(s.points().size(), 3u);

  for (int i = 0; i < 30; ++i) s.tick(Totals{1ull << 40, 500}, (50 + 10 * i) * kSec);
  const auto pts = s.points();
  ASSERT_EQ(pts.size(), ThroughputSampler::kMaxPoints);
  EXPECT_EQ(pts.back().whenUnixNano, (50 + 10 * 29) * kSec);
  EXPECT_EQ(s.deltaPct(), 0);  // oldest total 0
}

TEST(CPUSampler, LoadIsClampedAndSkipsUnreadable) {
  CPUSampler s;
  s.begin(std::pair{100.0, 1000.0});
  s.tick(std::pair{150.0, 1200.0});  // 50 idle of 200
  EXPECT_DOUBLE_EQ(s.pct(), 75);
  s.tick(std::nullopt);
  EXPECT_DOUBLE_EQ(s.pct(), 75);
  s.tick(std::pair{150.0, 1200.0});  // no change
  EXPECT_EQ(s.pct(), 0);
  s.tick(std::pair{400.0, 1300.0});  // idle grew more than total
  EXPECT_EQ(s.pct(), 0);
}

TEST(ProcReaders, NetDevAndStat) {
  test::TempRoot root;
  EXPECT_FALSE(tryReadNetBytesPair());
  EXPECT_EQ(readNetBytesPair(), (Totals{0, 0}));
  root.write("/proc/net/dev",
             "Inter-|   Receive                                                |  Transmit\n"
             " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"
             "    lo: 999 1 0 0 0 0 0 0 999 1 0 0 0 0 0 0\n"
             "  eth0: 100 1 0 0 0 0 0 0 200 1 0 0 0 0 0 0\n"
             " lo0: 10 1 0 0 0 0 0 0 20 1 0 0 0 0 0 0\n"
             " short: 5 1 0 0 0 0 0 0\n"
             " bad: x 1 0 0 0 0 0 0 99999999999999999999999 1\n");
  EXPECT_EQ(readNetBytesPair(), (Totals{110, 220}));

  root.write("/proc/stat", "cpu0 1 1 1 1\ncpu  10 0 5 80 5 0 0 0\nintr 1\n");
  EXPECT_EQ(readCPUStat(), (std::pair{80.0, 100.0}));
  root.write("/proc/stat", "intr 1\n");
  EXPECT_EQ(readCPUStat(), (std::pair{0.0, 0.0}));
}

}  // namespace
}  // namespace zyt::appliance
