#include "inspection/threat_feeds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "inspection/threat_entries.h"
#include "inspection/threat_outputs.h"
#include "platform/netaddr.h"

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


// ---- the line parsers, the address test and the filter against plain
// definitions on random small inputs ---------------------------------------

namespace plain {

std::string lowerNoDot(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

Strings fieldsOf(const std::string& line) {
  std::istringstream in(line);
  Strings out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

std::string trimmed(const std::string& s) {
  const char* blank = " \t\n\r\v\f";
  const size_t a = s.find_first_not_of(blank);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(blank) - a + 1);
}

std::string hostOf(std::string u) {
  if (const size_t p = u.find("://"); p != std::string::npos) u = u.substr(p + 3);
  u = u.substr(0, u.find('/'));
  u = u.substr(0, u.find(':'));
  return lowerNoDot(u);
}

ParsedFeed parse(const std::string& format, const std::string& body) {
  Strings domains, addresses, urls;
  std::istringstream in(body);
  for (std::string raw; std::getline(in, raw);) {
    const std::string line = trimmed(raw);
    if (format == "unbound-direct") {
      if (line.rfind("local-zone:", 0) != 0) continue;
      const size_t a = line.find('"');
      const size_t b = a == std::string::npos ? a : line.find('"', a + 1);
      if (b == std::string::npos) continue;
      const std::string d = lowerNoDot(line.substr(a + 1, b - a - 1));
      if (!d.empty()) domains.push_back(d);
      continue;
    }
    if (line.empty() || line[0] == '#' || (format == "spamhaus-drop" && line[0] == ';')) {
      continue;
    }
    const Strings f = fieldsOf(line);
    if (format == "hostfile") {
      if (f.size() != 1 && f.size() != 2) continue;
      const std::string d = lowerNoDot(f.back());
      if (!d.empty() && d != "localhost") domains.push_back(d);
    } else if (format == "spamhaus-drop") {
      if (f[0].find('/') != std::string::npos) addresses.push_back(f[0]);
    } else if (format == "plain-urls") {
      if (line.rfind("http://", 0) != 0 && line.rfind("https://", 0) != 0) continue;
      urls.push_back(line);
      if (std::string h = hostOf(line); !h.empty()) domains.push_back(h);
    } else {
      if (std::string d = lowerNoDot(line); !d.empty()) domains.push_back(d);
    }
  }
  ParsedFeed p;
  for (const auto& d : domains) p.domains.push_back(d);
  for (const auto& a : addresses) p.addresses.push_back(a);
  for (const auto& u : urls) p.urls.push_back(u);
  return p;
}

// The address rules as the Go parse has them.
bool ipv4(const std::string& text, uint32_t& addr, int& prefix) {
  net::CIDR c;
  const std::string s = text.find('/') == std::string::npos ? text + "/32" : text;
  if (net::parseCIDR(s, c) || c.net.maskBits != 32) return false;
  const uint8_t* b = c.net.ip.bytes16() + 12;
  addr = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  prefix = c.net.ones;
  return true;
}

bool allowedName(const std::string& d, const Strings& allowlist) {
  for (const auto& a : allowlist) {
    if (d == a || (d.size() > a.size() && d.ends_with("." + a))) return true;
  }
  return false;
}

}  // namespace plain

Strings strings(const TextList& list) { return Strings(list.begin(), list.end()); }

std::string pick(std::mt19937& rng, const std::vector<std::string>& from) {
  return from[rng() % from.size()];
}

TEST(ParseFeedBody, MatchesAPlainDefinitionOnRandomBodies) {
  const std::vector<std::string> tokens = {
      "0.0.0.0", " ", "\t", "\r", "\n", "\n", "\n", "#", ";", "local-zone:", "\"", "A.Example",
      "b.example.", "localhost", "LOCALHOST.", ".", "http://", "https://", "HTTP://", ":8080", "/",
      "x", "10.0.0.0/8", "1.2.3.4", "\v"};
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string body;
    const int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) body += pick(rng, tokens);
    for (const std::string format :
         {"hostfile", "unbound-direct", "spamhaus-drop", "plain-urls", "plain-domains"}) {
      ParsedFeed got;
      ASSERT_FALSE(parseFeedBody(format, body, got));
      const ParsedFeed want = plain::parse(format, body);
      const std::string where = format + " " + ::testing::PrintToString(body);
      ASSERT_EQ(strings(got.domains), strings(want.domains)) << where;
      ASSERT_EQ(strings(got.addresses), strings(want.addresses)) << where;
      ASSERT_EQ(strings(got.urls), strings(want.urls)) << where;
    }
  }
}

TEST(ParseIPv4Net, AgreesWithTheGoParse) {
  const Strings table = {"1.2.3.4", "1.2.3.4/32", "198.51.100.9/24", "0.0.0.0/0", "255.255.255.255",
                         "01.2.3.4", "1.2.3.04", "1.2.3.4/", "1.2.3.4/33", "1.2.3.0/024",
                         "1.2.3.0/0000000024", "256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.4 ",
                         " 1.2.3.4", "1..2.3", ".1.2.3.4", "1.2.3.4/8/", "1.2.3.4/+8", "1.2.3.4/-0",
                         "1234.1.1.1", "", "/8", "a.b.c.d"};
  auto check = [](const std::string& s) {
    uint32_t wantAddr = 0, gotAddr = 0;
    int wantPrefix = -1, gotPrefix = -1;
    const bool want = plain::ipv4(s, wantAddr, wantPrefix);
    ASSERT_EQ(parseIPv4Net(s, gotAddr, gotPrefix), want) << ::testing::PrintToString(s);
    if (!want) return;
    EXPECT_EQ(gotAddr, wantAddr) << s;
    EXPECT_EQ(gotPrefix, wantPrefix) << s;
  };
  for (const auto& s : table) check(s);
  // Dotted quads with the usual slips: leading zeros, big parts, missing
  // or extra parts, odd prefixes and stray characters.
  const std::vector<std::string> parts = {"0", "00", "7", "10", "255", "256", "099", "1000", ""};
  const std::vector<std::string> tails = {"",  "",     "/0", "/8", "/32", "/33",
                                          "/", "/007", "/x", " ",  ".",   "/3 "};
  std::mt19937 rng(5);
  for (int round = 0; round < 20000; ++round) {
    std::string s = pick(rng, parts);
    const int n = 1 + static_cast<int>(rng() % 5);
    for (int i = 1; i < n; ++i) s += (rng() % 20 == 0 ? ".." : ".") + pick(rng, parts);
    s += pick(rng, tails);
    check(s);
  }
}

TEST(FeedFilter, MatchesAPlainFilterOnRandomFeeds) {
  const Strings labels = {"a", "good", "example", "com", "x-y", "Bad", "", "evil", "b_c", "a b"};
  const Strings allowlist = {"good.example", "com", "10.0.0.0/8", "1.2.3.4"};
  const Strings addresses = {"10.0.0.0/8", "10.0.0.1", "1.2.3.4", "1.2.3.4/32", "01.2.3.4",
                             "2001:db8::/32", "300.1.1.1/8", "192.0.2.0/24"};
  const Strings urls = {"http://a.example/x", "http://a.example/x y", "http://b\x01.example/",
                        "https://c.example/", ""};
  const ThreatAllowlist allowed = splitAllowlist(allowlist);
  std::mt19937 rng(3);
  for (int round = 0; round < 500; ++round) {
    ThreatSets sets;
    std::set<std::string> wantDomains, wantAddresses, wantURLs;
    size_t wantInvalid = 0, gotInvalid = 0;
    // Two feeds in a row: the second meets the first one's entries.
    for (int feed = 0; feed < 2; ++feed) {
      FeedFilter p(allowed, sets);
      size_t entries = 0;
      // URLs are taken as views into the body, which outlives the filter.
      std::vector<std::string> body;
      body.reserve(64);
      for (int i = static_cast<int>(rng() % 30); i > 0; --i, ++entries) {
        std::string d = pick(rng, labels);
        for (int n = static_cast<int>(rng() % 4); n > 0; --n) d += "." + pick(rng, labels);
        p.domain(d);
        if (!validThreatDomain(d)) {
          ++wantInvalid;
        } else if (!plain::allowedName(d, allowlist)) {
          wantDomains.insert(d);
        }
      }
      for (int i = static_cast<int>(rng() % 6); i > 0; --i, ++entries) {
        const std::string& a = body.emplace_back(pick(rng, addresses));
        p.address(a);
        uint32_t addr;
        int prefix;
        if (a.find(':') == std::string::npos && !plain::ipv4(a, addr, prefix)) {
          ++wantInvalid;
        } else if (std::find(allowlist.begin(), allowlist.end(), a) == allowlist.end()) {
          wantAddresses.insert(a);
        }
      }
      for (int i = static_cast<int>(rng() % 4); i > 0; --i, ++entries) {
        const std::string& u = body.emplace_back(pick(rng, urls));
        p.url(u);
        if (validThreatURL(u)) {
          wantURLs.insert(u);
        } else {
          ++wantInvalid;
        }
      }
      p.finish();
      gotInvalid += p.invalid();
      EXPECT_EQ(p.entries(), entries);
    }
    auto asSet = [](const TextSet& s) { return std::set<std::string>(s.begin(), s.end()); };
    ASSERT_EQ(asSet(sets.domains), wantDomains);
    ASSERT_EQ(sets.domains.size(), wantDomains.size());
    ASSERT_EQ(asSet(sets.addresses), wantAddresses);
    ASSERT_EQ(sets.addresses.size(), wantAddresses.size());
    ASSERT_EQ(asSet(sets.urls), wantURLs);
    ASSERT_EQ(gotInvalid, wantInvalid);
  }
}

}  // namespace
}  // namespace zyt::inspection
