#include "platform/cidr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "platform/text.h"
#include "platform/netaddr.h"

namespace zyt {
namespace {

using Strings = std::vector<std::string>;

// ---- reduction --------------------------------------------------------------

TEST(DedupeOverlapCIDRs, ReducesToMinimalSortedBlocks) {
  struct Case {
    const char* name;
    Strings in;
    Strings want;
  };
  const Case cases[] = {
      {"duplicates, overlap and adjacency",
       {"10.0.0.0/24", "10.0.1.0/24", "10.0.0.5", "10.0.0.0/24"},
       {"10.0.0.0/23"}},
      {"unaligned pair stays apart", {"10.0.0.1", "10.0.0.2"}, {"10.0.0.1/32", "10.0.0.2/32"}},
      {"aligned pair merges", {"10.0.0.0", "10.0.0.1"}, {"10.0.0.0/31"}},
      {"range 10.0.0.3-10.0.0.8",
       {"10.0.0.8", "10.0.0.3", "10.0.0.6", "10.0.0.4", "10.0.0.7", "10.0.0.5"},
       {"10.0.0.3/32", "10.0.0.4/30", "10.0.0.8/32"}},
      {"sorted by address", {"10.0.2.0/24", "10.0.0.0/24"}, {"10.0.0.0/24", "10.0.2.0/24"}},
      {"equal starts, larger first", {"10.0.0.0/25", "10.0.0.0/24"}, {"10.0.0.0/24"}},
      {"everything IPv4", {"192.168.1.0/24", "0.0.0.0/0", "10.1.1.1"}, {"0.0.0.0/0"}},
      {"top of IPv4", {"255.255.255.255", "255.255.255.254"}, {"255.255.255.254/31"}},
      {"everything IPv6", {"2001:db8::/32", "::/0", "fe80::1"}, {"::/0"}},
      {"top of IPv6",
       {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"},
       {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"}},
      {"IPv6 halves merge", {"2001:db8:8000::/33", "2001:db8::/33"}, {"2001:db8::/32"}},
      {"IPv6 canonical text", {"2001:DB8:0:0::1"}, {"2001:db8::1/128"}},
      {"host bits masked", {"192.168.1.7/24"}, {"192.168.1.0/24"}},
      {"blanks trimmed, junk dropped",
       {" 10.0.0.1\t", "", "  ", "bogus", "10.0.0.300", "10.0.0.0/33", "010.0.0.1", "10.0.0.0/"},
       {"10.0.0.1/32"}},
      {"nothing usable", {"junk", "http://example.com/list.txt"}, {}},
      {"empty", {}, {}},
      // IPv4-mapped entries belong to the IPv4 list and are reduced with it.
      {"mapped host", {"::ffff:192.0.2.1"}, {"192.0.2.1/32"}},
      {"mapped network merges with IPv4", {"::ffff:10.0.0.0/104", "10.1.0.0/16"}, {"10.0.0.0/8"}},
      {"mapped and dotted adjacent", {"::ffff:192.0.2.0/127", "192.0.2.2/31"}, {"192.0.2.0/30"}},
      {"mapped with a prefix below 96 keeps only its IPv4 part",
       {"::ffff:1.2.3.4/90", "10.0.0.1"},
       {"0.0.0.0/0"}},
      {"IPv4-compatible is IPv6", {"::1.2.3.4"}, {"::102:304/128"}},
      {"a mixed list is reduced at 128 bits",
       {"2001:db8::/32", "10.0.0.0/8"},
       {"::ffff:10.0.0.0/104", "2001:db8::/32"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dedupeOverlapCIDRs(c.in), c.want) << c.name;
  }
}

TEST(Uint128, ArithmeticAtTheWordEdges) {
  const Uint128 max{~uint64_t{0}, ~uint64_t{0}};
  EXPECT_EQ(Uint128({0, ~uint64_t{0}}).add1(), Uint128({1, 0}));
  EXPECT_EQ(max.add1(), Uint128({0, 0}));
  EXPECT_TRUE(max.isMax());
  EXPECT_FALSE(Uint128({~uint64_t{0}, 0}).isMax());
  EXPECT_TRUE(Uint128({0, ~uint64_t{0}}).less({1, 0}));
  EXPECT_FALSE(Uint128({1, 0}).less({0, ~uint64_t{0}}));
  EXPECT_FALSE(Uint128({1, 5}).less({1, 5}));

  EXPECT_EQ(blockEnd({1, 0}, 0), Uint128({1, 0}));
  EXPECT_EQ(blockEnd({1, 0}, 8), Uint128({1, 0xFF}));
  EXPECT_EQ(blockEnd({0, 0}, 64), Uint128({0, ~uint64_t{0}}));
  EXPECT_EQ(blockEnd({0x100, 0}, 68), Uint128({0x10F, ~uint64_t{0}}));
  EXPECT_EQ(blockEnd({0, 0}, 128), max);

  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  const Uint128 v = u128FromBytes(bytes);
  EXPECT_EQ(v, Uint128({0x0102030405060708ULL, 0x090A0B0C0D0E0F10ULL}));
  const std::array<uint8_t, 16> back = v.toBytes();
  EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes));
}

TEST(RangeToCIDRs, WalksToTheEdgesOfTheSpace) {
  const Uint128 v4First{0, 0x0000FFFF00000000ULL};
  const Uint128 v4Last{0, 0x0000FFFFFFFFFFFFULL};
  const Uint128 max{~uint64_t{0}, ~uint64_t{0}};
  EXPECT_EQ(rangeToCIDRs(v4First, v4Last, false), Strings{"0.0.0.0/0"});
  EXPECT_EQ(rangeToCIDRs({0, 0}, max, true), Strings{"::/0"});
  EXPECT_EQ(rangeToCIDRs({~uint64_t{0}, ~uint64_t{0} - 2}, max, true),
            (Strings{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffd/128",
                     "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"}));
  // 0.0.0.1 - 0.0.1.0
  EXPECT_EQ(rangeToCIDRs({0, 0x0000FFFF00000001ULL}, {0, 0x0000FFFF00000100ULL}, false),
            (Strings{"0.0.0.1/32", "0.0.0.2/31", "0.0.0.4/30", "0.0.0.8/29", "0.0.0.16/28",
                     "0.0.0.32/27", "0.0.0.64/26", "0.0.0.128/25", "0.0.1.0/32"}));
  // Only the four address bytes count for IPv4, at most 32 bits.
  EXPECT_EQ(trailingZeros128(v4First, 96, 32), 32);
  EXPECT_EQ(trailingZeros128({0, 0x0000FFFF0A000008ULL}, 96, 32), 3);
  EXPECT_EQ(trailingZeros128({0, 0}, 0, 128), 128);
  EXPECT_EQ(trailingZeros128({1, 0}, 0, 128), 64);
  EXPECT_EQ(formatCIDR(32, false, v4Last.toBytes()), "255.255.255.255/32");
  EXPECT_EQ(formatCIDR(128, true, max.toBytes()), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128");
}

// The reduction written plainly: net.ParseCIDR, 128-bit ranges, a comparison
// sort, one merge pass and rangeToCIDRs. The fast path must agree with it.
Strings referenceReduce(const Strings& entries) {
  std::vector<AddressRange> ranges;
  bool ipv6 = false;
  for (const std::string& e : entries) {
    std::string t(text::trimSpace(e));
    if (t.empty()) continue;
    if (t.find('/') == std::string::npos) t += t.find(':') == std::string::npos ? "/32" : "/128";
    net::CIDR c;
    if (net::parseCIDR(t, c)) continue;
    const Uint128 a = u128FromBytes(c.addr.bytes16());
    const Uint128 ends = blockEnd({}, c.net.maskBits - c.net.ones);
    ranges.push_back({{a.hi & ~ends.hi, a.lo & ~ends.lo}, {a.hi | ends.hi, a.lo | ends.lo}});
    if (!c.addr.is4()) ipv6 = true;
  }
  if (ranges.empty()) return {};
  if (!ipv6) {
    const Uint128 first{0, 0x0000FFFF00000000ULL};
    const Uint128 last{0, 0x0000FFFFFFFFFFFFULL};
    for (AddressRange& r : ranges) {
      if (r.lo.less(first)) r.lo = first;
      if (last.less(r.hi)) r.hi = last;
    }
  }
  std::sort(ranges.begin(), ranges.end(), [](const AddressRange& a, const AddressRange& b) {
    return a.lo == b.lo ? b.hi.less(a.hi) : a.lo.less(b.lo);
  });
  Strings out;
  AddressRange cur = ranges.front();
  auto flush = [&] {
    const Strings blocks = rangeToCIDRs(cur.lo, cur.hi, ipv6);
    out.insert(out.end(), blocks.begin(), blocks.end());
  };
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (cur.hi.isMax() || !cur.hi.add1().less(ranges[i].lo)) {
      if (cur.hi.less(ranges[i].hi)) cur.hi = ranges[i].hi;
    } else {
      flush();
      cur = ranges[i];
    }
  }
  flush();
  return out;
}

// Entries crowded into small corners of the space (the bottom, 10.0.0.0/20,
// the top; the same for IPv6) so that they overlap, touch and repeat; host
// bits set, blanks, bare addresses, mapped forms and junk among them.
Strings crowdedEntries(std::mt19937& gen, size_t n, int v6Percent) {
  Strings out;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t r = gen();
    const uint32_t corner = r % 3;
    const uint32_t low = gen() & 0xFFF;
    std::string e;
    if (r / 3 % 100 < static_cast<uint32_t>(v6Percent)) {
      const char* base[] = {"::", "2001:db8::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:"};
      e = fmt::format("{}{:x}", base[corner], corner == 2 ? 0xF000 | low : low);
      if (corner == 0) e = fmt::format("::{:x}", low);
      if (r >> 20 & 1) e += fmt::format("/{}", 116 + r % 13);
    } else {
      const uint32_t a = corner == 0 ? low : corner == 1 ? 0x0A000000u | low : 0xFFFFF000u | low;
      e = fmt::format("{}.{}.{}.{}", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
      if (r >> 21 & 1) e = "::ffff:" + e;
      if (r >> 20 & 1) e += fmt::format("/{}", (e[0] == ':' ? 116 : 20) + r % 13);
    }
    switch (r >> 24 & 31) {
      case 0: e = " " + e + "\t"; break;
      case 1: e = "x" + e; break;
      case 2: e += "/"; break;
      case 3: e = ""; break;
      default: break;
    }
    out.push_back(e);
  }
  return out;
}

TEST(DedupeOverlapCIDRs, AgreesWithThePlainReduction) {
  std::mt19937 gen(20261215);
  for (const int v6Percent : {0, 100, 30}) {
    for (const size_t n : {20u, 300u, 5000u}) {
      for (int round = 0; round < 4; ++round) {
        const Strings in = crowdedEntries(gen, n, v6Percent);
        const Strings got = dedupeOverlapCIDRs(in);
        ASSERT_EQ(got, referenceReduce(in)) << v6Percent << "% IPv6, " << n << " entries";
        EXPECT_EQ(dedupeOverlapCIDRs(got), got) << "a reduced list is its own reduction";
      }
    }
  }
}

TEST(FormatCIDR, IPv6TextAsGoPrintsIt) {
  std::mt19937 gen(7);
  for (int i = 0; i < 5000; ++i) {
    std::array<uint8_t, 16> b{};
    const uint32_t zeros = gen();  // runs of zero groups of every length and place
    for (int g = 0; g < 8; ++g) {
      if (zeros >> g & 1) continue;
      const uint32_t v = gen() >> (gen() % 16);
      b[static_cast<size_t>(2 * g)] = static_cast<uint8_t>(v >> 8);
      b[static_cast<size_t>(2 * g + 1)] = static_cast<uint8_t>(v);
    }
    const net::IP ip = net::IP::fromBytes16(b.data());
    const std::string want = ip.is4() ? "::ffff:" + ip.str() : ip.str();
    ASSERT_EQ(formatCIDR(128, true, b), want + "/128");
  }
}

}  // namespace
}  // namespace zyt
