#include <time.h>

#include <fmt/core.h>

#include "platform/text.h"

namespace zyt::text {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

struct Broken {
  struct tm tm {};
  long offset = 0;  // seconds east of UTC
  int64_t nsec = 0;
};

// Seconds are floored so that instants before 1970 keep a positive fraction.
Broken breakDown(int64_t unixNano, bool local) {
  Broken b;
  int64_t sec = unixNano / kNanosPerSecond;
  b.nsec = unixNano % kNanosPerSecond;
  if (b.nsec < 0) {
    b.nsec += kNanosPerSecond;
    --sec;
  }
  const auto t = static_cast<time_t>(sec);
  if (local) {
    localtime_r(&t, &b.tm);
    b.offset = b.tm.tm_gmtoff;
  } else {
    gmtime_r(&t, &b.tm);
  }
  return b;
}

void putDigits(char* at, int v, int width) {
  for (int i = width - 1; i >= 0; --i, v /= 10) at[i] = static_cast<char>('0' + v % 10);
}

// Formatted by hand: this runs once per row of every lease and log view.
std::string dateTime(const Broken& b) {
  const int year = b.tm.tm_year + 1900;
  if (year >= 0 && year <= 9999) {
    std::string out = "0000-00-00T00:00:00";
    putDigits(&out[0], year, 4);
    putDigits(&out[5], b.tm.tm_mon + 1, 2);
    putDigits(&out[8], b.tm.tm_mday, 2);
    putDigits(&out[11], b.tm.tm_hour, 2);
    putDigits(&out[14], b.tm.tm_min, 2);
    putDigits(&out[17], b.tm.tm_sec, 2);
    return out;
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", b.tm.tm_year + 1900,
                     b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
}

// "Z" for a zero offset, else ±hh:mm; seconds of an offset are dropped.
void appendZone(std::string& out, long offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  long minutes = offset / 60;
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  out += fmt::format("{:02d}:{:02d}", minutes / 60, minutes % 60);
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Fixed-width decimal field within [min, max].
bool field(std::string_view s, size_t pos, size_t len, int min, int max, int& out) {
  int v = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return v >= min && v <= max;
}

}  // namespace

int64_t nowUnixNano() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

std::string formatRFC3339Nano(int64_t unixNano, bool local) {
  const Broken b = breakDown(unixNano, local);
  std::string out = dateTime(b);
  if (b.nsec != 0) {
    std::string frac = fmt::format(".{:09d}", b.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  appendZone(out, b.offset);
  return out;
}

std::string formatRFC3339NanoFixed(int64_t unixNano, int offsetSec) {
  Broken b = breakDown(unixNano + static_cast<int64_t>(offsetSec) * kNanosPerSecond, false);
  b.offset = offsetSec;
  std::string out = dateTime(b);
  if (b.nsec != 0) {
    std::string frac = fmt::format(".{:09d}", b.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  appendZone(out, b.offset);
  return out;
}

int localOffsetAt(int64_t unixNano) { return static_cast<int>(breakDown(unixNano, true).offset); }

std::string formatRFC3339(int64_t unixNano, bool local) {
  const Broken b = breakDown(unixNano, local);
  std::string out = dateTime(b);
  appendZone(out, b.offset);
  return out;
}

std::optional<int64_t> parseRFC3339(std::string_view s) {
  int offset = 0;
  return parseRFC3339(s, offset);
}

std::optional<int64_t> parseRFC3339(std::string_view s, int& offsetOut) {
  constexpr size_t kBase = 19;  // "2006-01-02T15:04:05"
  if (s.size() < kBase) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  int year, month, day, hour, min, sec;
  if (!field(s, 0, 4, 0, 9999, year) || !field(s, 5, 2, 1, 12, month) ||
      !field(s, 8, 2, 1, daysIn(month, year), day) || !field(s, 11, 2, 0, 23, hour) ||
      !field(s, 14, 2, 0, 59, min) || !field(s, 17, 2, 0, 59, sec)) {
    return std::nullopt;
  }
  s.remove_prefix(kBase);

  // Any number of fraction digits; those past the ninth are ignored.
  int64_t nsec = 0;
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    size_t n = 1;
    int64_t scale = kNanosPerSecond;
    for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
      if (scale > 1) {
        scale /= 10;
        nsec += (s[n] - '0') * scale;
      }
    }
    s.remove_prefix(n);
  }

  int64_t offset = 0;
  if (s != "Z") {
    int oh, om;
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':' ||
        !field(s, 1, 2, 0, 23, oh) || !field(s, 4, 2, 0, 59, om)) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60;
    if (s[0] == '-') offset = -offset;
  }

  const int64_t unixSec =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec - offset;
  int64_t nanos;
  if (__builtin_mul_overflow(unixSec, kNanosPerSecond, &nanos) ||
      __builtin_add_overflow(nanos, nsec, &nanos)) {
    return std::nullopt;  // outside what an int64 nanosecond count can hold
  }
  offsetOut = static_cast<int>(offset);
  return nanos;
}

std::string logTimestamp(int64_t unixNano) {
  const Broken b = breakDown(unixNano, true);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", b.tm.tm_year + 1900,
                     b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
}

std::string httpDate(int64_t unixSeconds) {
  // Fixed English names: the locale has no say in a protocol's dates.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace zyt::text
