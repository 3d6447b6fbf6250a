#include <gtest/gtest.h>

#include <limits>

#include "platform/text.h"

namespace zyt::text {
namespace {

constexpr int64_t kMs = 1'000'000, kSec = 1000 * kMs;

TEST(Duration, MatchesGoString) {
  const struct {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {-999, "-999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {kMs, "1ms"},
      {1'000'001, "1.000001ms"},
      {12'345'678, "12.345678ms"},
      {kSec - 1, "999.999999ms"},
      {kSec, "1s"},
      {3250 * kMs, "3.25s"},
      {60 * kSec - 1, "59.999999999s"},
      {60 * kSec, "1m0s"},
      {62500 * kMs, "1m2.5s"},
      {90 * kSec, "1m30s"},
      {3600 * kSec, "1h0m0s"},
      {3600 * kSec + 500 * kMs, "1h0m0.5s"},
      {7200 * kSec, "2h0m0s"},
      {-1500 * kMs, "-1.5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.nanos), c.want) << c.nanos;
}

TEST(Duration, MicroSignIsU00B5) {
  // Not Greek mu (CE BC).
  EXPECT_EQ(formatDuration(2000), "2\xc2\xb5s");
}

}  // namespace
}  // namespace zyt::text
