#include "platform/ports.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace zyt::ports {
namespace {

TEST(Ports, EachSyntaxKeepsItsCallersAcceptance) {
  constexpr int64_t kAny = std::numeric_limits<int64_t>::min();
  constexpr int64_t kAll = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string text;
    Syntax syntax;
    int64_t min, max;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"443", Syntax::kDigits, 1, 65535, 443},
      {"0443", Syntax::kDigits, 1, 65535, 443},  // alias entries: leading zeros read as decimal
      {"00443", Syntax::kDigits, 1, 65535, 443},
      {"000443", Syntax::kDigits, 1, 65535, std::nullopt},  // more than five digits
      {"0443", Syntax::kNftDecimal, 1, 65535, std::nullopt},  // nft would read octal
      {"0", Syntax::kNftDecimal, 0, 255, 0},
      {"255", Syntax::kNftDecimal, 0, 255, 255},
      {"256", Syntax::kNftDecimal, 0, 255, std::nullopt},
      {"65535", Syntax::kDigits, 1, 65535, 65535},
      {"65536", Syntax::kDigits, 1, 65535, std::nullopt},
      {"0", Syntax::kDigits, 1, 65535, std::nullopt},
      {"+80", Syntax::kDigits, 1, 65535, std::nullopt},
      {" 80", Syntax::kDigits, 1, 65535, std::nullopt},
      {"", Syntax::kDigits, 1, 65535, std::nullopt},
      {"8o", Syntax::kNftDecimal, 1, 65535, std::nullopt},
      {"+80", Syntax::kGoAtoi, kAny, kAll, 80},  // version-1 text: Go's Atoi
      {"-5", Syntax::kGoAtoi, kAny, kAll, -5},
      {"070000", Syntax::kGoAtoi, kAny, kAll, 70000},
      {"9223372036854775808", Syntax::kGoAtoi, kAny, kAll, std::nullopt},
      {" 80", Syntax::kGoAtoi, kAny, kAll, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseNumber(c.text, c.syntax, c.min, c.max), c.want) << "\"" << c.text << "\"";
  }
  EXPECT_EQ(parsePort("8080", Syntax::kNftDecimal), 8080);
  EXPECT_EQ(parsePort("0", Syntax::kDigits), std::nullopt);
}

}  // namespace
}  // namespace zyt::ports
