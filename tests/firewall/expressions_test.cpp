#include "firewall/compiler/expressions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/text.h"
#include "support/nft_check.h"
#include "support/firewall_builders.h"
#include "platform/utf8.h"
#include "support/netns.h"

namespace zyt::firewall {
namespace {

using Strings = std::vector<std::string>;

// Answers from fixed tables: iface → family → list.
using test::FakeResolver;

FakeResolver fakeResolver() {
  FakeResolver r;
  r.addrs["eth0"]["ip"] = {"192.0.2.1", "198.51.100.1"};
  r.nets["eth0"]["ip"] = {"192.0.2.0/24", "198.51.100.0/24"};
  r.nets["eth0"]["ip6"] = {"2001:db8:1::/64"};
  r.firewall["ip"] = {"192.0.2.1", "198.51.100.1", "203.0.113.9"};
  r.firewall["ip6"] = {"2001:db8:1::1"};
  return r;
}

objects::Alias alias(std::string name, std::string type, Strings entries) {
  objects::Alias a;
  a.name = std::move(name);
  a.type = std::move(type);
  a.entries = std::move(entries);
  return a;
}

AliasMap testAliases() {
  AliasMap m;
  for (auto a : {alias("web", "host", {"192.0.2.10", "192.0.2.0/24"}),
                 alias("office", "network", {"192.0.2.0/24"}),
                 alias("dual", "network", {"198.51.100.0/24", "2001:db8::/32"}),
                 alias("v6only", "host", {"2001:db8::5"}),
                 alias("badprefix", "network", {"10.0.0.1/40", "2001:db8::/200"}),
                 alias("Bad\" name", "host", {"192.0.2.1"})}) {
    m[a.name] = a;
  }
  return m;
}

Endpoint ep(std::string kind, std::string value = "", std::string iface = "") {
  Endpoint e;
  e.kind = std::move(kind);
  if (e.kind == "alias") {
    e.name = std::move(value);
  } else {
    e.value = std::move(value);
  }
  e.iface = std::move(iface);
  return e;
}

struct EndpointCase {
  Endpoint ep;
  std::string key;
  std::string family;
  bool invert;
  std::string want;  // "!" : not ok
};

// Every endpoint shape; the nft test below loads the ok ones.
const std::vector<EndpointCase>& endpointCases() {
  static const std::vector<EndpointCase> cases = {
      {ep("host", "192.0.2.10"), "saddr", "ip", false, "ip saddr == 192.0.2.10"},
      {ep("host", "192.0.2.10"), "saddr", "ip", true, "ip saddr != 192.0.2.10"},
      {ep("host", "192.0.2.10"), "saddr", "ip6", false, "!"},
      {ep("host", "2001:db8::1"), "daddr", "ip6", false, "ip6 daddr == 2001:db8::1"},
      {ep("host", "2001:DB8::1"), "daddr", "ip6", false, "ip6 daddr == 2001:DB8::1"},
      {ep("host", "2001:db8::1"), "daddr", "ip", false, "!"},
      {ep("host", "printer"), "saddr", "ip", false, "!"},
      {ep("host", "printer"), "saddr", "ip6", false, "!"},
      {ep("host", "192.0.2.10/32"), "saddr", "ip", false, "!"},
      // IPv4-mapped forms count as IPv4 and are written dotted; IPv6 with a
      // dotted tail, which nft cannot read, in its canonical form.
      {ep("host", "::ffff:192.0.2.1"), "saddr", "ip", false, "ip saddr == 192.0.2.1"},
      {ep("host", "0:0:0:0:0:ffff:192.0.2.1"), "saddr", "ip", false, "ip saddr == 192.0.2.1"},
      {ep("host", "::ffff:192.0.2.1"), "saddr", "ip6", false, "!"},
      {ep("host", "::a:b:1.2.3.4"), "saddr", "ip6", false, "ip6 saddr == ::a:b:102:304"},
      {ep("network", "10.1.2.3/8"), "saddr", "ip", false, "ip saddr == 10.1.2.3/8"},
      {ep("network", "10.1.2.3/8"), "daddr", "ip", true, "ip daddr != 10.1.2.3/8"},
      {ep("network", "2001:db8::/32"), "saddr", "ip", false, "!"},
      {ep("network", "2001:db8::/32"), "saddr", "ip6", false, "ip6 saddr == 2001:db8::/32"},
      {ep("network", "10.0.0.0/8"), "saddr", "ip6", false, "!"},
      {ep("network", "10.0.0.0"), "saddr", "ip", false, "!"},
      {ep("network", "10.0.0.0/08"), "saddr", "ip", false, "ip saddr == 10.0.0.0/8"},
      {ep("network", "::ffff:10.1.2.3/104"), "saddr", "ip", false, "ip saddr == 10.1.2.3/8"},
      {ep("network", "::ffff:10.0.0.0/104"), "saddr", "ip6", false, "!"},
      {ep("network", "::ffff:10.0.0.0/80"), "saddr", "ip", false, "!"},
      {ep("network", "::ffff:10.0.0.0/80"), "saddr", "ip6", false,
       "ip6 saddr == ::ffff:10.0.0.0/80"},
      {ep("network", "0:0:0:0:0:ffff:10.0.0.0/80"), "saddr", "ip6", false,
       "ip6 saddr == ::ffff:10.0.0.0/80"},
      {ep("mac", "AA-BB-CC-DD-EE-FF"), "saddr", "ip", false, "ether saddr == aa:bb:cc:dd:ee:ff"},
      {ep("mac", "aabb.ccdd.eeff"), "saddr", "ip6", true, "ether saddr != aa:bb:cc:dd:ee:ff"},
      {ep("mac", "AA-BB-CC-DD-EE-FF"), "daddr", "ip", false, "!"},
      {ep("mac", "02:00:5e:10:00:00:00:01"), "saddr", "ip", false, "!"},
      {ep("mac", "aabbccddeeff"), "saddr", "ip", false, "!"},
      {ep("loopback"), "daddr", "ip6", true, "ip6 daddr != ::1/128"},
      {ep("loopback"), "saddr", "ip", false, "ip saddr == 127.0.0.0/8"},
      {ep("alias", "web"), "daddr", "ip", false, "ip daddr == @alias_web_v4"},
      {ep("alias", "web"), "daddr", "ip6", false, "!"},
      {ep("alias", "dual"), "saddr", "ip6", true, "ip6 saddr != @alias_dual_v6"},
      {ep("alias", "v6only"), "saddr", "ip", false, "!"},
      {ep("alias", "nosuch"), "saddr", "ip", false, "!"},
      {ep("alias", "badprefix"), "saddr", "ip", false, "!"},
      {ep("alias", "badprefix"), "saddr", "ip6", false, "!"},
      {ep("alias", "Bad\" name"), "saddr", "ip", false, "!"},
      {ep("iface_address", "", "eth0"), "saddr", "ip", false,
       "ip saddr { 192.0.2.1, 198.51.100.1 }"},
      {ep("iface_address", "", "eth0"), "saddr", "ip", true,
       "ip saddr != { 192.0.2.1, 198.51.100.1 }"},
      {ep("iface_address", "", "eth0"), "saddr", "ip6", false, "!"},
      {ep("iface_address", "", "eth9"), "saddr", "ip", false, "!"},
      {ep("iface_network", "", "eth0"), "daddr", "ip6", false, "ip6 daddr { 2001:db8:1::/64 }"},
      {ep("iface_network", "", "eth0"), "daddr", "ip", true,
       "ip daddr != { 192.0.2.0/24, 198.51.100.0/24 }"},
      {ep("this_firewall"), "daddr", "ip", false,
       "ip daddr { 192.0.2.1, 198.51.100.1, 203.0.113.9 }"},
      {ep("this_firewall"), "daddr", "ip6", true, "ip6 daddr != { 2001:db8:1::1 }"},
      {ep("any"), "saddr", "ip", false, ""},
      {ep("any"), "saddr", "ip6", true, ""},
      {ep(""), "saddr", "ip", false, "!"},
      {ep("fqdn", "example.com"), "saddr", "ip", false, "!"},
  };
  return cases;
}

TEST(RenderEndpoint, EveryKindAndFamily) {
  const FakeResolver res = fakeResolver();
  const AliasMap aliases = testAliases();
  for (const auto& c : endpointCases()) {
    const EndpointExpr got = renderEndpoint(c.ep, c.key, c.family, c.invert, aliases, res);
    const std::string label = c.ep.kind + " " + c.ep.value + c.ep.name + " " + c.key + " " +
                              c.family + (c.invert ? " inverted" : "");
    if (c.want == "!") {
      EXPECT_FALSE(got.ok()) << label << " -> " << got.value;
    } else {
      EXPECT_TRUE(got.ok()) << label;
      EXPECT_EQ(got.value, c.want) << label;
    }
  }
}

TEST(RenderEndpoint, AliasReferenceFollowsTheRendersSetDedup) {
  const FakeResolver res;
  const AliasMap aliases = testAliases();
  AliasSetDedup dedup;
  dedup.alias["alias_web_v4"] = "alias_office_v4";
  RenderAliases known;
  known.dedup = &dedup;
  known.families = {{"web", {true, false}}, {"dual", {true, true}}};
  EXPECT_EQ(renderEndpoint(ep("alias", "web"), "daddr", "ip", false, aliases, res, &known).value,
            "ip daddr == @alias_office_v4");
  EXPECT_EQ(renderEndpoint(ep("alias", "dual"), "daddr", "ip", false, aliases, res, &known).value,
            "ip daddr == @alias_dual_v4");
  // An analysis (no render facts) sees none of it.
  EXPECT_EQ(renderEndpoint(ep("alias", "web"), "daddr", "ip", false, aliases, res).value,
            "ip daddr == @alias_web_v4");
}

TEST(AliasHasFamily, ARenderAnswersFromItsInputsAnAnalysisResolves) {
  objects::Alias a = alias("web", "host", {"192.0.2.10"});
  RenderAliases known;
  known.families = {{"web", aliasEntryFamilies({"192.0.2.10"})}};
  EXPECT_TRUE(aliasHasFamily(a, "ip", &known));
  EXPECT_FALSE(aliasHasFamily(a, "ip6", &known));

  // The record changes; the render keeps the facts it was given.
  a.entries = {"2001:db8::1"};
  EXPECT_TRUE(aliasHasFamily(a, "ip", &known));
  EXPECT_FALSE(aliasHasFamily(a, "ip6", &known));
  // An alias the render was not told about has no entries there.
  EXPECT_FALSE(aliasHasFamily(alias("other", "host", {"2001:db8::1"}), "ip6", &known));

  // Outside a render every call resolves afresh.
  EXPECT_FALSE(aliasHasFamily(a, "ip"));
  EXPECT_TRUE(aliasHasFamily(a, "ip6"));
  EXPECT_TRUE(aliasHasFamily(a, "inet"));  // anything but "ip" is IPv6
}

// The family test must agree with the set writer: a reference to a set that
// was never written makes nft refuse the whole ruleset.
TEST(AliasHasFamily, AgreesWithTheSetsWritten) {
  const std::vector<Strings> lists = {{"192.0.2.1"},       {"10.0.0.1/40"},
                                      {"2001:db8::/200"},  {" 192.0.2.1"},
                                      {"192.0.2.0/24 "},   {"::ffff:10.0.0.0/104"},
                                      {"::ffff:10.0.0.1"}, {"::ffff:10.0.0.0/80"},
                                      {"10.0.0.0/08"},     {"printer"},
                                      {"2001:db8::1/64"},  {"10.0.0.1/"},
                                      {"", "10.0.0.1/x"},  {"10.0.0.1/40", "2001:db8::1"}};
  for (const Strings& entries : lists) {
    const AddrFamilies split = splitAddrEntries(entries);
    const objects::Alias a = alias("x", "network", entries);
    EXPECT_EQ(aliasHasFamily(a, "ip"), !dedupeOverlapCIDRs(split.v4).empty()) << entries[0];
    EXPECT_EQ(aliasHasFamily(a, "ip6"), !dedupeOverlapCIDRs(split.v6).empty()) << entries[0];
  }
  const AliasFamilies f = resolveAliasFamilies(alias("p", "port", {"80", "443"}));
  EXPECT_FALSE(f.v4 || f.v6);
}

// ---- windows ---------------------------------------------------------------

objects::ScheduleWindow window(std::vector<int64_t> days, std::string from, std::string to) {
  objects::ScheduleWindow w;
  w.days = std::move(days);
  w.start_time = std::move(from);
  w.end_time = std::move(to);
  return w;
}

struct WindowCase {
  objects::ScheduleWindow w;
  Strings want;
};

const std::vector<WindowCase>& windowCases() {
  static const std::vector<WindowCase> cases = {
      {window({1, 2, 3, 4, 5}, "08:00", "17:00"),
       {R"(meta day { Monday, Tuesday, Wednesday, Thursday, Friday } meta hour "08:00"-"17:00")"}},
      {window({5}, "22:00", "02:00"),
       {R"(meta day { Friday } meta hour "22:00"-"23:59:59")",
        R"(meta day { Friday } meta hour "00:00:00"-"02:00")"}},
      {window({0, 1, 2, 3, 4, 5, 6}, "08:00", "17:00"), {R"(meta hour "08:00"-"17:00")"}},
      {window({1, 1, 1, 1, 1, 1, 1}, "08:00", "17:00"), {R"(meta hour "08:00"-"17:00")"}},
      {window({1, 1, 1, 1, 1, 1}, "08:00", ""),
       {"meta day { Monday, Monday, Monday, Monday, Monday, Monday }"}},
      {window({2}, "08:00", ""), {"meta day { Tuesday }"}},
      {window({}, "", "17:00"), {""}},
      {window({}, "23:00", "01:00"),
       {R"(meta hour "23:00"-"23:59:59")", R"(meta hour "00:00:00"-"01:00")"}},
      // Equal times count as crossing midnight.
      {window({6, 0}, "08:00", "08:00"),
       {R"(meta day { Saturday, Sunday } meta hour "08:00"-"23:59:59")",
        R"(meta day { Saturday, Sunday } meta hour "00:00:00"-"08:00")"}},
      {window({9, -1}, "00:00", "23:59"),
       {R"(meta day { Sunday, Sunday } meta hour "00:00"-"23:59")"}},
  };
  return cases;
}

TEST(RenderWindowExprs, DayAndHourParts) {
  for (const auto& c : windowCases()) {
    Strings got;
    ASSERT_FALSE(renderWindowExprs(c.w, got)) << c.w.start_time;
    EXPECT_EQ(got, c.want) << c.w.start_time << "-" << c.w.end_time;
  }
}

TEST(RenderWindowExprs, RefusesTimesThatAreNotHHMM) {
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{{"08:00\" accept #", "17:00"},
                                                        {"08:00", "24:00"},
                                                        {"9:30", "17:00"},
                                                        {"08:00", "07:60"},
                                                        {"08:00:00", "17:00"}}) {
    Strings got{"stale"};
    const Error err = renderWindowExprs(window({1}, from, to), got);
    EXPECT_TRUE(err) << from << "-" << to;
    EXPECT_TRUE(got.empty());
  }
  Strings got;
  EXPECT_EQ(renderWindowExprs(window({1}, "08:00", "24:00"), got).message(),
            R"(schedule window time "24:00" is not HH:MM)");
}

TEST(DayName, AnyNumber) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "Sunday"}, {1, "Monday"},   {2, "Tuesday"}, {3, "Wednesday"}, {4, "Thursday"},
      {5, "Friday"}, {6, "Saturday"}, {7, "Sunday"},  {-1, "Sunday"},   {INT64_MIN, "Sunday"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(dayName(d), want) << d;
}

// ---- comments, names, lists --------------------------------------------------

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// "x\"y\\z" followed by 200 bytes of two-byte letters.
const std::string kHostileComment = "x\"y\\z" + repeat("é", 100);

TEST(SanitizeComment, ReplacesAndCuts) {
  const std::pair<std::string, std::string> cases[] = {
      {"rule_1 say \"hi\"\nnow", "rule_1 say 'hi' now"},
      {"a\tb\rc\\d\x01\177e", "a b c d  e"},
      {"", ""},
      {repeat("a", 100), repeat("a", 100)},
      {repeat("a", 101), repeat("a", 100)},
      // The 100-byte cut may split a character; the quoting escapes the rest.
      {"a" + repeat("é", 60), "a" + repeat("é", 49) + "\xc3"},
      {kHostileComment, "x'y z" + repeat("é", 47) + "\xc3"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeComment(in), want) << in;
}

TEST(SanitizeComment, QuotedFormStaysWithinNftsLimit) {
  const std::string cases[] = {
      repeat("\xff", 120),          // each byte a 4-character escape
      repeat("\u0085", 60),         // two bytes, six characters each
      repeat("\xe2\x80\x8b", 40),   // zero-width space: three bytes, six characters
      repeat("\U000e0001", 30),     // four bytes, ten characters
      "ab" + repeat("\u00a0", 60),  // no-break space
      "ab" + repeat("\u00a0\xff", 40),
  };
  for (const auto& in : cases) {
    const std::string got = sanitizeComment(in);
    const size_t quoted = text::quote(got).size() - 2;
    EXPECT_LE(quoted, 128u) << text::quote(in);
    // Cut only as far as needed, and at a character boundary: the result is
    // a prefix of the first-stage text, and the next character would not fit.
    const std::string first = in.substr(0, 100);
    ASSERT_EQ(first.compare(0, got.size(), got), 0) << text::quote(in);
    if (got.size() < first.size()) {
      char32_t r;
      const size_t n = std::max<size_t>(utf8::decode(first, got.size(), r), 1);
      EXPECT_GT(text::quote(first.substr(0, got.size() + n)).size() - 2, 128u) << text::quote(in);
    }
  }
  EXPECT_EQ(sanitizeComment(repeat("\xff", 120)), repeat("\xff", 32));
  EXPECT_EQ(sanitizeComment(repeat("\u0085", 60)), repeat("\u0085", 21));
}

TEST(SanitizeSetName, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Sales Team", "sales_team"},
      {"Ärzte", "_rzte"},
      {"", "grp"},
      {"!!!", "___"},
      {repeat("Ab", 25), repeat("ab", 20)},
      {"a\xff"
       "b",
       "a_b"},
      {"😀x", "_x"},
      {"\u212a", "k"},  // Kelvin sign lower-cases to ASCII k
      {"dev-ops.2", "dev_ops_2"},
      {repeat("é", 45), repeat("_", 40)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeSetName(in), want) << in;
}

TEST(QuoteJoin, ValidNamesOnly) {
  std::string out = "stale";
  ASSERT_FALSE(quoteJoin({"eth0", "wg0"}, out));
  EXPECT_EQ(out, R"("eth0", "wg0")");
  ASSERT_FALSE(quoteJoin({}, out));
  EXPECT_EQ(out, "");
  ASSERT_FALSE(quoteJoin({"br-lan.10", "a:b", "x@y", "ppp+"}, out));
  EXPECT_EQ(out, R"("br-lan.10", "a:b", "x@y", "ppp+")");

  for (const std::string bad :
       {"x\"", "x\\", "a b", "a#b", "", "..", "abcdefghijklmnop", "a\tb", "é", "a}b"}) {
    out = "stale";
    const Error err = quoteJoin({"eth0", bad, "eth1"}, out);
    EXPECT_TRUE(err) << bad;
    EXPECT_EQ(out, "") << bad;
  }
  EXPECT_EQ(quoteJoin({"x\" , eth0"}, out).message(), R"(invalid interface name "x\" , eth0")");
}

TEST(Labels, KindsAndFamilies) {
  const std::pair<Endpoint, std::string> kinds[] = {
      {ep("this_firewall"), "This Firewall"},
      {ep("loopback"), "Loopback"},
      {ep("iface_address", "", "eth0"), "Interface address (eth0)"},
      {ep("iface_network", "", "wg0"), "Interface network (wg0)"},
      {ep("host", "192.0.2.1"), "host"},
      {ep("alias", "web"), "alias"},
      {ep(""), ""},
  };
  for (const auto& [e, want] : kinds) EXPECT_EQ(endpointKindLabel(e), want);
  EXPECT_EQ(famLabel("ip6"), "IPv6");
  EXPECT_EQ(famLabel("ip"), "IPv4");
  EXPECT_EQ(famLabel("inet"), "IPv4");
}

// ---- judged by nft -----------------------------------------------------------

class ExpressionsNft : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(test::enterPrivateNetns(&why)) << why;
  }

  // Why nft refuses the rule lines inside a minimal table, or "".
  static std::string refusal(const Strings& lines) {
    return test::nftCheckRefusal(test::nftTable(
        "t",
        {"set alias_web_v4 { type ipv4_addr; flags interval; elements = { 192.0.2.0/24 } }",
         "set alias_dual_v4 { type ipv4_addr; flags interval; elements = { 198.51.100.0/24 } }",
         "set alias_dual_v6 { type ipv6_addr; flags interval; elements = { 2001:db8::/32 } }"},
        {{"input", lines}}));
  }
};

TEST_F(ExpressionsNft, EveryExpressionLoads) {
  const FakeResolver res = fakeResolver();
  const AliasMap aliases = testAliases();
  Strings lines;
  size_t n = 0;
  for (const auto& c : endpointCases()) {
    const EndpointExpr e = renderEndpoint(c.ep, c.key, c.family, c.invert, aliases, res);
    if (!e.ok()) continue;
    lines.push_back(e.value + " counter accept comment " +
                    text::quote(sanitizeComment("rule_" + std::to_string(++n) + " " + c.ep.kind)));
  }
  for (const auto& c : windowCases()) {
    Strings exprs;
    ASSERT_FALSE(renderWindowExprs(c.w, exprs));
    for (const auto& e : exprs) lines.push_back(e + " counter accept");
  }
  std::string ifaces;
  ASSERT_FALSE(quoteJoin({"eth0", "wg0", "br-lan.10", "x@y", "ppp+"}, ifaces));
  lines.push_back("iifname { " + ifaces + " } counter accept");
  lines.push_back("iifname != { " + ifaces + " } counter accept");
  for (const std::string& comment : Strings{
           kHostileComment, repeat("\xff", 120), repeat("\u0085", 60), repeat("\U000e0001", 30),
           "ab" + repeat("\u00a0\xff", 40), "a\tb\r\n\x01\x7f #{}; \"q\" \\" + repeat("z", 200)}) {
    lines.push_back("counter accept comment " + text::quote(sanitizeComment(comment)));
  }
  EXPECT_EQ(refusal(lines), "");
}

// The refusals the mending above avoids, so the test would notice if nft changed.
TEST_F(ExpressionsNft, RawFormsThatNftRefuses) {
  for (const std::string& line :
       Strings{"ip saddr == ::ffff:10.0.0.0/104 accept", "ip saddr == 10.0.0.0/08 accept",
               "ip6 saddr == ::a:b:1.2.3.4 accept", "ip saddr == 0:0:0:0:0:ffff:192.0.2.1 accept",
               "counter accept comment \"" + repeat("a", 129) + "\""}) {
    EXPECT_NE(refusal({line}), "") << line;
  }
}

}  // namespace
}  // namespace zyt::firewall
