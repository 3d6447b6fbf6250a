#include <gtest/gtest.h>

#include "platform/netaddr.h"

namespace zyt::net {
namespace {

struct MacCase {
  std::string in;
  std::string want;  // empty: refused
  size_t bytes = 0;
};

TEST(ParseMAC, MatchesNetParseMAC) {
  const MacCase cases[] = {
      {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff", 6},
      {"AA-BB-CC-DD-EE-FF", "aa:bb:cc:dd:ee:ff", 6},
      {"aabb.ccdd.eeff", "aa:bb:cc:dd:ee:ff", 6},
      {"AaBb.0C0d.EEff", "aa:bb:0c:0d:ee:ff", 6},
      {"02:00:5e:10:00:00:00:01", "02:00:5e:10:00:00:00:01", 8},
      {"0200.5e10.0000.0001", "02:00:5e:10:00:00:00:01", 8},
      {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01", 20},
      {"0000.0000.fe80.0000.0000.0000.0200.5e10.0000.0001",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01", 20},
      // Refused: too short, mixed separators, no separators, wrong lengths,
      // non-hex digits, separators in the wrong place, blanks.
      {"aa:bb:cc:dd:ee", ""},
      {"aa:bb-cc:dd:ee:ff", ""},
      {"aa-bb-cc-dd-ee:ff", ""},
      {"aabbccddeeff", ""},
      {"aabbccddeeff00", ""},
      {"aa:bb:cc:dd:ee:ff:00", ""},
      {"aa:bb:cc:dd:ee:ff:00:11:22", ""},
      {"gg:bb:cc:dd:ee:ff", ""},
      {"aa:bb:cc:dd:ee:f", ""},
      {"a:bb:cc:dd:ee:fff", ""},
      {"aabb.ccdd.eef", ""},
      {"aabb.ccdd:eeff", ""},
      {"aab.bccdd.eeff", ""},
      {" aa:bb:cc:dd:ee:ff", ""},
      {"aa:bb:cc:dd:ee:ff ", ""},
      {"aa:bb:cc:dd:ee:+f", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> hw{1, 2, 3};
    const Error err = parseMAC(c.in, hw);
    if (c.want.empty()) {
      ASSERT_TRUE(err) << c.in;
      EXPECT_TRUE(hw.empty()) << c.in;
      continue;
    }
    ASSERT_FALSE(err) << c.in << ": " << err.message();
    EXPECT_EQ(hw.size(), c.bytes) << c.in;
    EXPECT_EQ(macString(hw), c.want) << c.in;
  }
}

TEST(ParseMAC, ErrorText) {
  std::vector<uint8_t> hw;
  EXPECT_EQ(parseMAC("aa:bb:cc:dd:ee", hw).message(),
            "address aa:bb:cc:dd:ee: invalid MAC address");
  EXPECT_EQ(parseMAC("", hw).message(), "invalid MAC address");
}

TEST(MacString, LowerCasePairs) {
  EXPECT_EQ(macString({}), "");
  EXPECT_EQ(macString({0x0A, 0xFF, 0x00}), "0a:ff:00");
}

}  // namespace
}  // namespace zyt::net
