#include "inspection/threat_feeds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "inspection/threat_outputs.h"

namespace zyt::inspection {
namespace {

using Strings = std::vector<std::string>;

Strings sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ParseFeedBody, EachFormat) {
  const struct {
    const char* name;
    const char* format;
    std::string body;
    Strings domains, addresses, urls;
  } cases[] = {
      {"host file", "hostfile",
       "# c\r\n0.0.0.0 bad.example\r\n0.0.0.0 bad2.example # note\n127.0.0.1 localhost\n"
       "  Bad.Example.  \n\n0.0.0.0 .\n",
       {"bad.example", "bad.example"}, {}, {}},
      {"unbound", "unbound-direct",
       "server:\nlocal-zone: \"x.example.\" always_nxdomain\nlocal-data: \"y.example A 0.0.0.0\"\n"
       "local-zone: \"unclosed\nlocal-zone: \"\" static\n",
       {"x.example"}, {}, {}},
      {"drop list", "spamhaus-drop",
       "; header\n192.0.2.0/24 ; SBL123\n198.51.100.7 ; no slash\n# c\n2001:db8::/32\n", {},
       {"192.0.2.0/24", "2001:db8::/32"}, {}},
      {"urls", "plain-urls",
       "http://Evil.Example:8080/path\r\nftp://x.example/\nHTTPS://caps.example/\n"
       "https://host.example./a\n",
       {"evil.example", "host.example"}, {}, {"http://Evil.Example:8080/path", "https://host.example./a"}},
      {"domains", "plain-domains", "# c\nA.Example.\n\n b.example \n", {"a.example", "b.example"}, {}, {}},
  };
  for (const auto& c : cases) {
    ParsedFeed p;
    EXPECT_FALSE(parseFeedBody(c.format, c.body, p)) << c.name;
    EXPECT_EQ(p.domains, c.domains) << c.name;
    EXPECT_EQ(p.addresses, c.addresses) << c.name;
    EXPECT_EQ(p.urls, c.urls) << c.name;
  }
  ParsedFeed p;
  EXPECT_EQ(parseFeedBody("csv", "a.example\n", p).message(), "unsupported format csv");
}

// An over-long line ends the parse of that feed; what came before stays.
TEST(ParseFeedBody, OverLongLineEndsTheParse) {
  const std::string shortLimitLine(64 * 1024 + 1, 'a');
  ParsedFeed p;
  ASSERT_FALSE(parseFeedBody("plain-domains", "one.example\n" + shortLimitLine + "\ntwo.example\n", p));
  EXPECT_EQ(p.domains, Strings{"one.example"});
  // The same line is fine where lines may run to 8 MiB.
  ParsedFeed h;
  ASSERT_FALSE(parseFeedBody("hostfile", "one.example\n" + shortLimitLine + "\ntwo.example\n", h));
  EXPECT_EQ(h.domains.size(), 3u);
}

TEST(ThreatNames, Table) {
  EXPECT_EQ(domainFromURL("http://Evil.Example:8080/path"), "evil.example");
  EXPECT_EQ(domainFromURL("bare.example./x"), "bare.example");
  const NameSet allowed = {"good.example", "test"};
  EXPECT_TRUE(isAllowedSubdomain("cdn.good.example", allowed));
  EXPECT_FALSE(isAllowedSubdomain("good.example", allowed));  // exact is the caller's
  EXPECT_FALSE(isAllowedSubdomain("good.example.attacker.xyz", allowed));
  EXPECT_TRUE(isAllowedSubdomain("any.thing.test", allowed));
  EXPECT_TRUE(looksLikeIPorCIDR("a.b.c.d"));
  EXPECT_TRUE(looksLikeIPorCIDR("x/y"));
  EXPECT_FALSE(looksLikeIPorCIDR("a.b.c"));

  const struct {
    std::string name;
    bool ok;
  } domains[] = {
      {"bad.example", true}, {"a_b-c.example", true}, {"x..y", false}, {"example", false},
      {".example.com", false}, {"example.com.", false}, {"a\"b.example", false},
      {"a b.example", false}, {std::string(64, 'a') + ".example", false},
      {std::string(63, 'a') + ".example", true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       false},  // 254 bytes
  };
  for (const auto& d : domains) EXPECT_EQ(validThreatDomain(d.name), d.ok) << d.name;
  EXPECT_TRUE(validThreatListEntry(" Bad.Example "));
  EXPECT_TRUE(validThreatListEntry("2001:db8::/32"));
  EXPECT_FALSE(validThreatListEntry("bad;example"));
  EXPECT_FALSE(validThreatURL("http://a.example/x y"));
  EXPECT_FALSE(validThreatURL("http://a.example/\x01"));
}

// The definition: shortest prefix first, keep a network unless one kept
// before contains its address with a prefix no longer than its own.
Strings naiveMerge(const Strings& entries) {
  struct N {
    uint32_t a;
    int p;
  };
  std::vector<N> nets;
  for (const auto& e : entries) {
    unsigned a, b, c, d, p;
    if (sscanf(e.c_str(), "%u.%u.%u.%u/%u", &a, &b, &c, &d, &p) != 5) continue;
    const uint32_t mask = p == 0 ? 0 : ~uint32_t{0} << (32 - p);
    nets.push_back({((a << 24) | (b << 16) | (c << 8) | d) & mask, static_cast<int>(p)});
  }
  std::stable_sort(nets.begin(), nets.end(), [](const N& x, const N& y) { return x.p < y.p; });
  std::vector<N> kept;
  for (const N& n : nets) {
    bool inside = false;
    for (const N& k : kept) {
      const uint32_t mask = k.p == 0 ? 0 : ~uint32_t{0} << (32 - k.p);
      if (k.p <= n.p && (n.a & mask) == k.a) inside = true;
    }
    if (!inside) kept.push_back(n);
  }
  Strings out;
  for (const N& k : kept) {
    out.push_back(std::to_string(k.a >> 24) + "." + std::to_string((k.a >> 16) & 255) + "." +
                  std::to_string((k.a >> 8) & 255) + "." + std::to_string(k.a & 255) + "/" +
                  std::to_string(k.p));
  }
  return out;
}

TEST(MergeCIDRs, CasesAndTheDefinitionOnRandomSets) {
  EXPECT_EQ(mergeCIDRs({"192.0.2.7", "192.0.2.0/24"}), Strings{"192.0.2.0/24"});
  EXPECT_EQ(mergeCIDRs({"198.51.100.9/24"}), Strings{"198.51.100.0/24"});
  EXPECT_EQ(mergeCIDRs({"2001:db8::/32", "not-an-ip", "1.2.3.04", "1.2.3.4/33", "a.b.c.d"}),
            Strings{});
  EXPECT_EQ(sorted(mergeCIDRs({"10.0.0.0/25", "10.0.0.128/25", "10.0.0.5"})),
            (Strings{"10.0.0.0/25", "10.0.0.128/25"}));  // adjacent blocks stay apart

  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    StringSet set;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      // A small address space, so that nesting and duplicates are common.
      const unsigned last = rng() % 16;
      const unsigned prefix = 26 + rng() % 7;
      set.insert("10.0.0." + std::to_string(last * 4) + "/" + std::to_string(prefix));
    }
    const Strings entries(set.begin(), set.end());
    const Strings got = mergeCIDRs(set);
    ASSERT_EQ(sorted(got), sorted(naiveMerge(entries))) << ::testing::PrintToString(entries);
    // Shortest prefix first.
    for (size_t i = 1; i < got.size(); ++i) {
      EXPECT_LE(std::stoi(got[i - 1].substr(got[i - 1].find('/') + 1)),
                std::stoi(got[i].substr(got[i].find('/') + 1)));
    }
  }
}

}  // namespace
}  // namespace zyt::inspection
