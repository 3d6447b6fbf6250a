#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/text.h"

namespace zyt::text {
namespace {

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t k20261215T070139Z = 1797318099 * kSec;
constexpr int64_t k20260701T070000Z = 1782889200 * kSec;

// Sets TZ for one test and puts the previous value back.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(TimeZoneTest, FormatsRFC3339) {
  const struct {
    const char* tz;
    int64_t t;
    const char* nano;
    const char* secs;
  } cases[] = {
      {"UTC", k20261215T070139Z + 120'000'000, "2026-12-15T07:01:39.12Z", "2026-12-15T07:01:39Z"},
      {"UTC", k20261215T070139Z, "2026-12-15T07:01:39Z", "2026-12-15T07:01:39Z"},
      {"UTC", k20261215T070139Z + 999'000'000, "2026-12-15T07:01:39.999Z", "2026-12-15T07:01:39Z"},
      {"Asia/Kolkata", k20261215T070139Z - 1800 * kSec + 1,
       "2026-12-15T12:01:39.000000001+05:30", "2026-12-15T12:01:39+05:30"},
      {"Europe/Berlin", k20260701T070000Z, "2026-07-01T09:00:00+02:00",
       "2026-07-01T09:00:00+02:00"},
      {"America/New_York", k20261215T070139Z, "2026-12-15T02:01:39-05:00",
       "2026-12-15T02:01:39-05:00"},
      // A local zone whose offset happens to be zero still writes Z.
      {"Europe/London", k20261215T070139Z, "2026-12-15T07:01:39Z", "2026-12-15T07:01:39Z"},
      {"UTC", 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      // Before 1970 the fraction still counts forward from the second.
      {"UTC", -500'000'000, "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    useZone(c.tz);
    EXPECT_EQ(formatRFC3339Nano(c.t), c.nano) << c.tz;
    EXPECT_EQ(formatRFC3339(c.t), c.secs) << c.tz;
  }
}

TEST_F(TimeZoneTest, UtcIgnoresLocalZone) {
  useZone("Asia/Kolkata");
  EXPECT_EQ(formatRFC3339Nano(k20261215T070139Z + 5, false), "2026-12-15T07:01:39.000000005Z");
  EXPECT_EQ(formatRFC3339(k20261215T070139Z, false), "2026-12-15T07:01:39Z");
}

TEST_F(TimeZoneTest, LogTimestampIsLocal) {
  useZone("Europe/Berlin");
  EXPECT_EQ(logTimestamp(k20261215T070139Z + 999'999'999), "2026/12/15 08:01:39");
  useZone("UTC");
  EXPECT_EQ(logTimestamp(k20260701T070000Z), "2026/07/01 07:00:00");
}

// HTTP's date is UTC with English names, whatever the zone.
TEST_F(TimeZoneTest, HttpDateIsUtc) {
  useZone("Europe/Berlin");
  EXPECT_EQ(httpDate(k20261215T070139Z / kSec), "Tue, 15 Dec 2026 07:01:39 GMT");
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST_F(TimeZoneTest, ParseDoesNotDependOnLocalZone) {
  useZone("Europe/Berlin");
  EXPECT_EQ(parseRFC3339("2026-12-15T08:01:39+01:00"), k20261215T070139Z);
  EXPECT_EQ(parseRFC3339("2026-12-15T07:01:39Z"), k20261215T070139Z);
}

TEST(ParseRFC3339, Accepts) {
  const struct {
    const char* in;
    int64_t want;
  } cases[] = {
      {"2026-12-15T07:01:39Z", k20261215T070139Z},
      {"2026-12-15T08:01:39.5+01:00", k20261215T070139Z + 500'000'000},
      {"2026-12-15T02:01:39-05:00", k20261215T070139Z},
      {"2026-12-15T07:01:39.000000001Z", k20261215T070139Z + 1},
      // Digits past the ninth are dropped, not rounded.
      {"2026-12-15T07:01:39.1234567899Z", k20261215T070139Z + 123'456'789},
      {"2026-12-15T07:01:39.12Z", k20261215T070139Z + 120'000'000},
      {"2028-02-29T00:00:00Z", 1835395200 * kSec},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.5Z", -500'000'000},
      {"2026-12-15T23:59:59+23:59", 1797379199 * kSec - (23 * 3600 + 59 * 60) * kSec},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRFC3339(c.in), c.want) << c.in;
}

TEST(ParseRFC3339, Refuses) {
  for (const char* in : {
           "2026-12-15T07:01:39+0100", "2026-12-15 07:01:39Z", "2026-12-15t07:01:39Z",
           "2026-12-15T07:01:39z", "2026-12-15T07:01:39", "2026-02-30T00:00:00Z",
           "2027-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-00-01T00:00:00Z",
           "2026-12-00T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T07:60:00Z",
           "2026-12-15T07:01:60Z", "2026-12-15T07:01:39.Z", "2026-12-15T07:01:39+01",
           "2026-12-15T07:01:39Z ", " 2026-12-15T07:01:39Z",
           // A lenient layout parser lets these through; RFC 3339 does not allow them.
           "2026-12-15T7:01:39Z", "2026-12-15T07:01:39,5Z", "2026-12-15T07:01:39+24:00",
           "2026-12-15T07:01:39+01:60",
           "+026-12-15T07:01:39Z", "2026-1a-15T07:01:39Z", "", "2026-12-15",
           // Valid text, but beyond what an int64 of nanoseconds holds.
           "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"}) {
    EXPECT_EQ(parseRFC3339(in), std::nullopt) << in;
  }
}

TEST(Now, IsCurrent) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr)) * kSec;
  const int64_t now = nowUnixNano();
  EXPECT_GE(now, before);
  EXPECT_LT(now, before + 2 * kSec);
}

}  // namespace
}  // namespace zyt::text
