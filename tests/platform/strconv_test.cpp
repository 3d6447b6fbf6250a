#include <gtest/gtest.h>

#include "platform/text.h"

namespace zyt::text {
namespace {

struct IntCase {
  std::string in;
  int64_t want;
  std::string err;  // empty: no error
};

TEST(Strconv, Atoi) {
  const IntCase cases[] = {
      {"42", 42, ""},
      {"+42", 42, ""},
      {"-0", 0, ""},
      {"007", 7, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {" 42", 0, R"(strconv.Atoi: parsing " 42": invalid syntax)"},
      {"42 ", 0, R"(strconv.Atoi: parsing "42 ": invalid syntax)"},
      {"4_2", 0, R"(strconv.Atoi: parsing "4_2": invalid syntax)"},
      {"0x10", 0, R"(strconv.Atoi: parsing "0x10": invalid syntax)"},
      {"", 0, R"(strconv.Atoi: parsing "": invalid syntax)"},
      {"+", 0, R"(strconv.Atoi: parsing "+": invalid syntax)"},
      {"--1", 0, R"(strconv.Atoi: parsing "--1": invalid syntax)"},
      {"1\xff", 0, R"(strconv.Atoi: parsing "1\xff": invalid syntax)"},
      {"9223372036854775808", INT64_MAX,
       R"(strconv.Atoi: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", INT64_MIN,
       R"(strconv.Atoi: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999", INT64_MAX,
       R"(strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      // The overflow is seen before the junk behind it.
      {"99999999999999999999x", INT64_MAX,
       R"(strconv.Atoi: parsing "99999999999999999999x": value out of range)"},
  };
  for (const auto& c : cases) {
    int64_t v = -1;
    const Error err = atoi(c.in, v);
    EXPECT_EQ(err.message(), c.err) << c.in;
    EXPECT_EQ(bool(err), !c.err.empty()) << c.in;
    EXPECT_EQ(v, c.want) << c.in;
  }
}

TEST(Strconv, ParseIntBasesAndSizes) {
  const struct {
    std::string in;
    int base, bits;
    int64_t want;
    std::string err;
  } cases[] = {
      {"0003", 16, 64, 3, ""},
      {"ff", 16, 64, 255, ""},
      {"-FF", 16, 64, -255, ""},
      {"0x10", 16, 64, 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"z", 36, 64, 35, ""},
      {"2", 2, 64, 0, R"(strconv.ParseInt: parsing "2": invalid syntax)"},
      {"127", 10, 8, 127, ""},
      {"128", 10, 8, 127, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-128", 10, 8, -128, ""},
      {"-129", 10, 8, -128, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"-2147483648", 10, 32, INT32_MIN, ""},
      {"4294967296", 10, 32, INT32_MAX,
       R"(strconv.ParseInt: parsing "4294967296": value out of range)"},
      {"1", 10, 0, 1, ""},
      {"1", 1, 64, 0, R"(strconv.ParseInt: parsing "1": invalid base 1)"},
      {"1", 37, 64, 0, R"(strconv.ParseInt: parsing "1": invalid base 37)"},
      {"1", 10, 65, 0, R"(strconv.ParseInt: parsing "1": invalid bit size 65)"},
      // Base 0 reads Go's prefixes and underscores.
      {"0x1F", 0, 64, 31, ""},
      {"-0b101", 0, 64, -5, ""},
      {"017", 0, 64, 15, ""},
      {"0o17", 0, 64, 15, ""},
      {"1_000", 0, 64, 1000, ""},
      {"1__0", 0, 64, 0, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"_1", 0, 64, 0, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"08", 0, 64, 0, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
  };
  for (const auto& c : cases) {
    int64_t v = -1;
    EXPECT_EQ(parseInt(c.in, c.base, c.bits, v).message(), c.err) << c.in;
    EXPECT_EQ(v, c.want) << c.in;
  }
}

TEST(Strconv, ParseUint) {
  const struct {
    std::string in;
    int bits;
    uint64_t want;
    std::string err;
  } cases[] = {
      {"18446744073709551615", 64, UINT64_MAX, ""},
      {"18446744073709551616", 64, UINT64_MAX,
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"+5", 64, 0, R"(strconv.ParseUint: parsing "+5": invalid syntax)"},
      {"-0", 64, 0, R"(strconv.ParseUint: parsing "-0": invalid syntax)"},
      {"4294967295", 32, 4294967295u, ""},
      {"4294967296", 32, 4294967295u,
       R"(strconv.ParseUint: parsing "4294967296": value out of range)"},
      {"", 64, 0, R"(strconv.ParseUint: parsing "": invalid syntax)"},
  };
  for (const auto& c : cases) {
    uint64_t v = 7;
    EXPECT_EQ(parseUint(c.in, 10, c.bits, v).message(), c.err) << c.in;
    EXPECT_EQ(v, c.want) << c.in;
  }
}

TEST(Strconv, ScanLeadingInt) {
  const struct {
    std::string in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"10rc", true, 10},     {"  +7x", true, 7},  {"-3", true, -3},
      {"abc", false, 0},      {"0x10", true, 0},   {"", false, 0},
      {"+", false, 0},        {"- 5", false, 0},   {"\t\n\u00a012", true, 12},
      {"007.5", true, 7},     {"\u200b1", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = -1;
    EXPECT_EQ(scanLeadingInt(c.in, v), c.ok) << c.in;
    EXPECT_EQ(v, c.want) << c.in;
  }
}

}  // namespace
}  // namespace zyt::text
