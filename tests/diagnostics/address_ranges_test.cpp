#include "diagnostics/address_ranges.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "diagnostics/ingress_bounds.h"
#include "platform/netaddr.h"
#include "support/firewall_builders.h"

namespace zyt::diagnostics {
namespace {

using firewall::Endpoint;
using Strings = std::vector<std::string>;

Uint128 u(std::string_view addr) {
  const auto ip = net::parseIP(addr);
  EXPECT_TRUE(ip) << addr;
  return ip ? u128FromBytes(ip->bytes16()) : Uint128{};
}

CIDRRange r(std::string_view lo, std::string_view hi) { return {u(lo), u(hi)}; }

std::vector<CIDRRange> ranges(const Strings& cidrs) {
  std::vector<CIDRRange> out;
  for (const std::string& c : cidrs) out.push_back(cidrRangeOf(c).value().range);
  return out;
}

TEST(CidrRangeOf, ConvertsAddressesAndPrefixesOfBothFamilies) {
  struct Case {
    std::string text, lo, hi, family;
  };
  const Case cases[] = {
      {" 10.1.2.3\t", "::ffff:10.1.2.3", "::ffff:10.1.2.3", "ip"},
      {"10.0.0.5/8", "::ffff:10.0.0.0", "::ffff:10.255.255.255", "ip"},
      {"2001:db8::1", "2001:db8::1", "2001:db8::1", "ip6"},
      {"2001:db8::/32", "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "ip6"},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0", "::ffff:10.255.255.255", "ip"},
      {"0.0.0.0/0", "::ffff:0.0.0.0", "::ffff:255.255.255.255", "ip"},
      {"::/0", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ip6"},
  };
  for (const Case& c : cases) {
    const auto got = cidrRangeOf(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->range, r(c.lo, c.hi)) << c.text;
    EXPECT_EQ(got->family, c.family) << c.text;
  }
  for (const char* bad : {"", "  ", "10.0.0.1/33", "fe80::1%eth0", "10.0.0.1-10.0.0.9", "host"}) {
    EXPECT_FALSE(cidrRangeOf(bad)) << bad;
  }
}

TEST(RangesFromEntries, OneEntryOfTheOtherFamilyOrUnreadableMakesTheSetUnbounded) {
  EXPECT_EQ(rangesFromEntries({"10.0.0.0/8", "2001:db8::/32"}, "ip").status, kAddrUnbounded);
  EXPECT_EQ(rangesFromEntries({"10.0.0.0/8", "junk"}, "ip").status, kAddrUnbounded);
  EXPECT_EQ(rangesFromEntries({}, "ip").status, kAddrUnbounded);
  const AddrSet set = rangesFromEntries({"10.0.0.128/25", "10.0.0.0/25"}, "ip");
  EXPECT_EQ(set.status, kAddrBounded);
  EXPECT_EQ(set.ranges, (std::vector{r("::ffff:10.0.0.0", "::ffff:10.0.0.255")}));
}

TEST(MergeRanges, MergesOverlappingAndTouchingRangesOnly) {
  EXPECT_EQ(mergeRanges(ranges({"10.0.0.0/25", "10.0.0.129/32"})),
            (std::vector{r("::ffff:10.0.0.0", "::ffff:10.0.0.127"),
                         r("::ffff:10.0.0.129", "::ffff:10.0.0.129")}));
  EXPECT_EQ(mergeRanges(ranges({"10.0.0.5", "10.0.0.0/24", "10.0.1.0/24", "10.0.0.7"})),
            (std::vector{r("::ffff:10.0.0.0", "::ffff:10.0.1.255")}));
  // The whole space absorbs everything after it, without wrapping.
  EXPECT_EQ(mergeRanges(ranges({"::/0", "2001:db8::/32", "ffff::1"})),
            (std::vector{r("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")}));
  const std::vector<CIDRRange> in = ranges({"10.0.0.9", "10.0.0.1"});
  const std::vector<CIDRRange> copy = in;
  (void)mergeRanges(in);
  EXPECT_EQ(in, copy);
  EXPECT_TRUE(mergeRanges({}).empty());
}

TEST(RangesCover, IsExactContainmentAcrossGaps) {
  const auto outer24 = mergeRanges(ranges({"10.0.0.0/24"}));
  EXPECT_TRUE(rangesCover(outer24, ranges({"10.0.0.0/25", "10.0.0.200/32"})));
  const auto gapless = mergeRanges(ranges({"10.0.0.0/25", "10.0.0.128/26"}));
  EXPECT_FALSE(rangesCover(gapless, ranges({"10.0.0.0/24"})));
  const auto gap = mergeRanges(ranges({"10.0.0.0/26", "10.0.0.128/26"}));
  EXPECT_TRUE(rangesCover(gap, ranges({"10.0.0.60/30", "10.0.0.128/27"})));
  EXPECT_FALSE(rangesCover(gap, ranges({"10.0.0.0/25"})));    // spans the gap
  EXPECT_FALSE(rangesCover(gap, ranges({"9.255.255.255"})));  // before every range
  EXPECT_FALSE(rangesCover(outer24, {}));
  EXPECT_FALSE(rangesCover({}, ranges({"10.0.0.1"})));
}

TEST(AllHostPrefixes, NeedsFullLengthPrefixesWrittenOut) {
  EXPECT_TRUE(allHostPrefixes({"192.0.2.1/32"}));
  EXPECT_TRUE(allHostPrefixes({"192.0.2.1/32", " 2001:db8::1/128 "}));
  EXPECT_FALSE(allHostPrefixes({"192.0.2.1/32", "192.0.2.0/24"}));
  EXPECT_FALSE(allHostPrefixes({"192.0.2.1"}));
  EXPECT_FALSE(allHostPrefixes({}));
}

using test::alias;

Endpoint ep(std::string kind, std::string value = "", std::string iface = "",
            std::string name = "") {
  return Endpoint{std::move(kind), std::move(iface), std::move(value), std::move(name)};
}

TEST(EndpointRanges, StatusByKindAndTheAliasBound) {
  Strings big;
  for (int i = 0; i < 4096; ++i) big.push_back(fmt::format("10.{}.{}.0/24", i / 256, i % 256));
  Strings bigger = big;
  bigger.push_back("11.0.0.0/24");
  firewall::FirewallConfigV2 cfg;
  test::FakeResolver res;
  res.nets["eth1"]["ip"] = {"192.168.1.0/24"};
  res.firewall["ip"] = {"192.168.1.1"};
  ShadowBoundCtx ctx(cfg, {},
                     objects::aliasesMap(
                         {alias("n4096", "network", big), alias("n4097", "network", bigger),
                          alias("ports", "port", {"80"}), alias("v6hosts", "host", {"2001:db8::1"}),
                          alias("fq", "fqdn", {"example.org"})}),
                     res);
  struct Case {
    Endpoint e;
    std::string fam;
    int status;
  };
  const Case cases[] = {
      {ep("alias", "", "", "n4096"), "ip", kAddrBounded},
      {ep("alias", "", "", "n4097"), "ip", kAddrUnbounded},
      {ep("alias", "", "", "ports"), "ip", kAddrUnbounded},
      {ep("alias", "", "", "fq"), "ip", kAddrUnbounded},
      {ep("alias", "", "", "missing"), "ip", kAddrUnbounded},
      {ep("alias", "", "", "v6hosts"), "ip", kAddrEmpty},
      {ep("alias", "", "", "v6hosts"), "ip6", kAddrBounded},
      {ep("host", "10.0.0.1"), "ip6", kAddrEmpty},
      {ep("network", "not-a-net"), "ip", kAddrEmpty},
      {ep("iface_network", "", ""), "ip", kAddrUnbounded},
      {ep("iface_network", "", "eth1"), "ip", kAddrBounded},
      {ep("iface_network", "", "eth1"), "ip6", kAddrEmpty},
      {ep("this_firewall"), "ip", kAddrBounded},
      {ep("mac", "00:11:22:33:44:55"), "ip", kAddrUnbounded},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ctx.endpointRanges(c.e, c.fam).status, c.status)
        << c.e.kind << " " << c.e.name << c.e.value << c.e.iface << " " << c.fam;
  }
  EXPECT_EQ(ctx.endpointAddrs(ep("any"), "ip").texts, Strings{"0.0.0.0/0"});
  EXPECT_EQ(ctx.endpointAddrs(ep(""), "ip6").texts, Strings{"::/0"});
  EXPECT_EQ(ctx.endpointAddrs(ep("loopback"), "ip").texts, Strings{"127.0.0.0/8"});
  EXPECT_EQ(ctx.endpointRanges(ep("iface_network", "", "eth1"), "ip").ranges,
            (std::vector{r("::ffff:192.168.1.0", "::ffff:192.168.1.255")}));
}

}  // namespace
}  // namespace zyt::diagnostics
