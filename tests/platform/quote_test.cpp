#include <gtest/gtest.h>

#include "platform/text.h"

namespace zyt::text {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, MatchesStrconvQuote) {
  const QuoteCase cases[] = {
      {"eth0", R"("eth0")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"tab\there\nCR\r", R"("tab\there\nCR\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {" ~\x7f~\x1f ", R"(" ~\x7f~\x1f ")"},  // the edges of plain ASCII
      {"\xffok\xc3", R"("\xffok\xc3")"},
      {"a\u00a0b\u2028c\u200bd", R"("a\u00a0b\u2028c\u200bd")"},
      {"Ärzte — café 😀", "\"Ärzte — café 😀\""},
      // Invalid forms are escaped byte by byte: overlong, surrogate, above U+10FFFF.
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe2\x82x", R"("\xe2\x82x")"},
      // Looks harmless, is not printable.
      {"\u00ad\u0085\u1680\u3000\u2029", R"("\u00ad\u0085\u1680\u3000\u2029")"},
      {"\u200e\ufeff\ue000\u0378", R"("\u200e\ufeff\ue000\u0378")"},
      {"\U0010ffff\U000e0001", R"("\U0010ffff\U000e0001")"},
      // Printable beyond ASCII, including a literal U+FFFD and Unicode 15.0 additions.
      {"\u00a1\ufffd\U0001f6dc\u0cf3", "\"\u00a1\ufffd\U0001f6dc\u0cf3\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Quote, IsPrint) {
  for (char32_t r : {U' ', U'~', U'\u00a1', U'\u00ae', U'\u0301', U'\u4e00', U'\U00020000',
                     U'\U0001f600', U'\u20ac', U'\U0001fae8'}) {
    EXPECT_TRUE(isPrint(r)) << std::hex << uint32_t(r);
  }
  for (char32_t r : {U'\t', char32_t(0x7f), char32_t(0x9f), U'\u00a0', U'\u00ad', U'\u2000',
                     U'\u200b', U'\ufeff', U'\ue000', U'\U0010ffff', char32_t(0x110000),
                     char32_t(0xd800)}) {
    EXPECT_FALSE(isPrint(r)) << std::hex << uint32_t(r);
  }
}

TEST(Quote, Lists) {
  EXPECT_EQ(list({"ovpns0", "wg0"}), "[ovpns0 wg0]");
  EXPECT_EQ(list({}), "[]");
  EXPECT_EQ(list({"a", "", "b"}), "[a  b]");
  EXPECT_EQ(list({"Sales Team", "ops"}), "[Sales Team ops]");
  EXPECT_EQ(quoteList({"a", "b c"}), R"(["a" "b c"])");
  EXPECT_EQ(quoteList({}), "[]");
  EXPECT_EQ(quoteList({"", "x\ty"}), R"(["" "x\ty"])");
}

}  // namespace
}  // namespace zyt::text
