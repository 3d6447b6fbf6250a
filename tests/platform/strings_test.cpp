#include <gtest/gtest.h>

#include "platform/text.h"

namespace zyt::text {
namespace {

using Strings = std::vector<std::string>;

TEST(Strings, IsSpace) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680',
                     U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f',
                     U'\u3000'}) {
    EXPECT_TRUE(isSpace(r)) << std::hex << uint32_t(r);
  }
  for (char32_t r : {U'\u200b', U'\ufeff', char32_t(0x1c), char32_t(0x1f), U'\u180e', U'x',
                     U'\ufffd', char32_t(0)}) {
    EXPECT_FALSE(isSpace(r)) << std::hex << uint32_t(r);
  }
}

TEST(Strings, TrimSpaceAndFields) {
  EXPECT_EQ(trimSpace("\u00a0 eth1\r\n"), "eth1");
  EXPECT_EQ(trimSpace("\u200bx"), "\u200bx");
  EXPECT_EQ(trimSpace(" \u3000a b\u2029"), "a b");
  EXPECT_EQ(trimSpace(" \xff "), "\xff");
  EXPECT_EQ(trimSpace(" \t "), "");
  EXPECT_EQ(trimSpace(""), "");

  EXPECT_EQ(fields("  a \t b\u00a0c "), (Strings{"a", "b", "c"}));
  EXPECT_EQ(fields(""), Strings{});
  EXPECT_EQ(fields(" \n "), Strings{});
  EXPECT_EQ(fields("x\u200by\u2000z"), (Strings{"x\u200by", "z"}));
  EXPECT_EQ(fields("\xff\x1c a"), (Strings{"\xff\x1c", "a"}));
}

TEST(Strings, SplitAndSplitN) {
  EXPECT_EQ(split("", "\n"), Strings{""});
  EXPECT_EQ(split("a\n", "\n"), (Strings{"a", ""}));
  EXPECT_EQ(split("a,,b", ","), (Strings{"a", "", "b"}));
  EXPECT_EQ(split("a--b--", "--"), (Strings{"a", "b", ""}));
  EXPECT_EQ(split("abc", "x"), Strings{"abc"});
  EXPECT_EQ(split("aé\xff", ""), (Strings{"a", "é", "\xff"}));
  EXPECT_EQ(split("", ""), Strings{});

  EXPECT_EQ(splitN("$6$rounds=5000$salt$h", "$", 4),
            (Strings{"", "6", "rounds=5000", "salt$h"}));
  EXPECT_EQ(splitN("a b c", " ", 0), Strings{});
  EXPECT_EQ(splitN("a b c", " ", 1), Strings{"a b c"});
  EXPECT_EQ(splitN("a b c", " ", -1), (Strings{"a", "b", "c"}));
  EXPECT_EQ(splitN("a b c", " ", 10), (Strings{"a", "b", "c"}));
  EXPECT_EQ(splitN("abc", "", 2), (Strings{"a", "bc"}));
}

TEST(Strings, TrimCutsets) {
  EXPECT_EQ(trim("\"\"a\"", "\""), "a");
  EXPECT_EQ(trimRight("a\n\n", "\n"), "a");
  EXPECT_EQ(trimLeft("xxaxx", "x"), "axx");
  EXPECT_EQ(trimRight("xxaxx", "x"), "xxa");
  EXPECT_EQ(trim("abcba", "ab"), "c");
  EXPECT_EQ(trim("aaa", "a"), "");
  EXPECT_EQ(trim(" a ", ""), " a ");
  // The cutset is a set of runes, not of bytes.
  EXPECT_EQ(trim("ééxé", "é"), "x");
  EXPECT_EQ(trim("\xc3\xa9x", "\xa9"), "\xc3\xa9x");
  EXPECT_EQ(trimRight("x\xc3\xa9", "\xc3"), "x\xc3\xa9");
  // An invalid byte counts as U+FFFD, on either side.
  EXPECT_EQ(trim("\xffx\xfe", "\ufffd"), "x");
  EXPECT_EQ(trimRight("x\xe2\x82", "\xff"), "x");
}

TEST(Strings, Join) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
}

TEST(Strings, CaseMapping) {
  const struct {
    std::string in, lower, upper;
  } cases[] = {
      {"ÄRZTE", "ärzte", "ÄRZTE"},
      {"İ", "i", "İ"},
      {"\u212a", "k", "\u212a"},
      {"ẞ", "ß", "ẞ"},
      {"ß", "ß", "ß"},
      {"ı", "ı", "I"},
      {"ǅ", "ǆ", "Ǆ"},
      {"ΣΑΣ", "σασ", "ΣΑΣ"},  // no final sigma
      {"ﬀ", "ﬀ", "ﬀ"},        // no special casing
      {"MiXeD 123", "mixed 123", "MIXED 123"},
      {"A\xff", "a\ufffd", "A\ufffd"},
      {"é\xc3", "é\ufffd", "É\ufffd"},
      {"\U00010400", "\U00010428", "\U00010400"},
      {"ꭰ", "ꭰ", "Ꭰ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toLower(c.in), c.lower) << c.in;
    EXPECT_EQ(toUpper(c.in), c.upper) << c.in;
  }
  // An all-ASCII text keeps its bytes, even invalid-looking ones.
  EXPECT_EQ(toLower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(Strings, EqualFold) {
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"vpn", "VPN", true},
      {"Straße", "STRASSE", false},
      {"k", "\u212a", true},
      {"K", "\u212a", true},
      {"İ", "i", false},
      {"ı", "I", false},
      {"İ", "İ", true},
      {"σ", "ς", true},
      {"Σ", "ς", true},
      {"ǅ", "ǆ", true},
      {"ß", "ẞ", true},
      {"ſ", "S", true},
      {"µ", "Μ", true},
      {"Å", "\u212b", true},
      {"Ꭰ", "ꭰ", true},
      {"a", "ab", false},
      {"", "", true},
      {"é", "É", true},
      {"@", "`", false},
      {"\xff", "\xfe", true},  // both read as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace zyt::text
