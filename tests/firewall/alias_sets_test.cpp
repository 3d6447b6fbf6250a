#include "firewall/alias_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "firewall/objects/alias_resolution.h"
#include "platform/log.h"
#include "platform/process.h"
#include "support/netns.h"

namespace zyt::firewall {
namespace {

using Strings = std::vector<std::string>;

objects::Alias makeAlias(std::string name, std::string type, Strings entries) {
  objects::Alias a;
  a.id = name;
  a.name = std::move(name);
  a.type = std::move(type);
  a.entries = std::move(entries);
  return a;
}

// The sets inside a minimal table, the deferred element commands after it.
std::string script(const std::string& sets, const Strings& deferred = {}) {
  std::string s = "table inet zyt_user {\n" + sets + "}\n";
  for (const std::string& d : deferred) s += d + "\n";
  return s;
}

RunResult nft(std::vector<std::string> args, const std::string& input = "") {
  RunOptions o;
  o.argv = {"nft"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdinData = input;
  o.timeout = std::chrono::seconds(120);
  return runProcess(o);
}

// Why nft refuses the script, or "" when it accepts it.
std::string nftRefusal(const std::string& s) {
  const RunResult r = nft({"-c", "-f", "-"}, s);
  return r.error ? r.error.message() + ": " + r.err : "";
}

// Every IPv4 address 10.0.0.0 + 2i: nothing merges, so n entries stay n elements.
Strings spacedHosts(size_t n) {
  Strings out;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = 0x0A000000u + 2 * static_cast<uint32_t>(i);
    out.push_back(fmt::format("{}.{}.{}.{}", v >> 24, v >> 16 & 255, v >> 8 & 255, v & 255));
  }
  return out;
}

class AliasSetsNftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(test::enterPrivateNetns(&why)) << why;
  }
};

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

TEST(SplitAddrEntries, SortsByFamilyKeepingTheText) {
  const AddrFamilies got = splitAddrEntries({
      "10.0.0.1", "2001:db8::/32", "10.0.0.0/8", "::ffff:192.0.2.1", "::ffff:10.0.0.0/104",
      "::1.2.3.4", "10.0.0.0/99", "http://example.com/x", "bogus/24", " 10.0.0.2",
      "fe80::1%eth0", "", "2001:DB8::1"});
  EXPECT_EQ(got.v4, (Strings{"10.0.0.1", "10.0.0.0/8", "::ffff:192.0.2.1", "::ffff:10.0.0.0/104",
                             "10.0.0.0/99"}));
  EXPECT_EQ(got.v6, (Strings{"2001:db8::/32", "::1.2.3.4", "2001:DB8::1"}));
}

TEST(Uint128, ArithmeticAtTheWordEdges) {
  const uint128 max{~uint64_t{0}, ~uint64_t{0}};
  EXPECT_EQ(uint128({0, ~uint64_t{0}}).add1(), uint128({1, 0}));
  EXPECT_EQ(max.add1(), uint128({0, 0}));
  EXPECT_TRUE(max.isMax());
  EXPECT_FALSE(uint128({~uint64_t{0}, 0}).isMax());
  EXPECT_TRUE(uint128({0, ~uint64_t{0}}).less({1, 0}));
  EXPECT_FALSE(uint128({1, 0}).less({0, ~uint64_t{0}}));
  EXPECT_FALSE(uint128({1, 5}).less({1, 5}));

  EXPECT_EQ(blockEnd({1, 0}, 0), uint128({1, 0}));
  EXPECT_EQ(blockEnd({1, 0}, 8), uint128({1, 0xFF}));
  EXPECT_EQ(blockEnd({0, 0}, 64), uint128({0, ~uint64_t{0}}));
  EXPECT_EQ(blockEnd({0x100, 0}, 68), uint128({0x10F, ~uint64_t{0}}));
  EXPECT_EQ(blockEnd({0, 0}, 128), max);

  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  const uint128 v = u128FromBytes(bytes);
  EXPECT_EQ(v, uint128({0x0102030405060708ULL, 0x090A0B0C0D0E0F10ULL}));
  const std::array<uint8_t, 16> back = v.toBytes();
  EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes));
}

TEST(RangeToCIDRs, WalksToTheEdgesOfTheSpace) {
  const uint128 v4First{0, 0x0000FFFF00000000ULL};
  const uint128 v4Last{0, 0x0000FFFFFFFFFFFFULL};
  const uint128 max{~uint64_t{0}, ~uint64_t{0}};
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

// ---- address sets -----------------------------------------------------------

TEST_F(AliasSetsNftTest, AddressSetTextIsAcceptedByNft) {
  std::string out;
  Strings deferred;
  aliasSetDedup dedup;
  renderAddressAliasSetsDedup(
      out, deferred, dedup,
      makeAlias("office", "host", {"10.0.1.0/24", "2001:DB8::1", "10.0.0.0/24", "bogus"}));
  EXPECT_EQ(out,
            "  set alias_office_v4 {\n"
            "    type ipv4_addr; flags interval;\n"
            "    elements = { 10.0.0.0/23 }\n"
            "  }\n"
            "  set alias_office_v6 {\n"
            "    type ipv6_addr; flags interval;\n"
            "    elements = { 2001:db8::1/128 }\n"
            "  }\n");
  EXPECT_TRUE(deferred.empty());
  EXPECT_EQ(nftRefusal(script(out)), "");
}

TEST_F(AliasSetsNftTest, AddressSetsPerFamily) {
  struct Case {
    const char* name;
    objects::Alias alias;
    std::string want;  // "" means no set at all
  };
  const Case cases[] = {
      {"IPv6 only: no IPv4 set",
       makeAlias("v6only", "host", {"2001:db8::2", "2001:db8::3"}),
       "  set alias_v6only_v6 {\n    type ipv6_addr; flags interval;\n"
       "    elements = { 2001:db8::2/127 }\n  }\n"},
      {"nothing parses", makeAlias("junk", "host", {"bogus", "10.0.0.256", ""}), ""},
      {"no entries", makeAlias("empty", "network", {}), ""},
      {"overlapping networks that nft would refuse",
       makeAlias("nets", "network", {"192.0.2.0/24", "192.0.2.7", "192.168.1.7/24"}),
       "  set alias_nets_v4 {\n    type ipv4_addr; flags interval;\n"
       "    elements = { 192.0.2.0/24, 192.168.1.0/24 }\n  }\n"},
      {"IPv4-mapped entries in the IPv4 set",
       makeAlias("mapped", "host", {"::ffff:192.0.2.1", "::ffff:10.0.0.0/104", "2001:db8::1"}),
       "  set alias_mapped_v4 {\n    type ipv4_addr; flags interval;\n"
       "    elements = { 10.0.0.0/8, 192.0.2.1/32 }\n  }\n"
       "  set alias_mapped_v6 {\n    type ipv6_addr; flags interval;\n"
       "    elements = { 2001:db8::1/128 }\n  }\n"},
      {"URL table: the URL is no address",
       makeAlias("feed", "url_table", {"https://example.com/list.txt", "198.51.100.0/24"}),
       "  set alias_feed_v4 {\n    type ipv4_addr; flags interval;\n"
       "    elements = { 198.51.100.0/24 }\n  }\n"},
      {"whole address space", makeAlias("all", "network", {"0.0.0.0/0", "10.0.0.0/8", "::/0"}),
       "  set alias_all_v4 {\n    type ipv4_addr; flags interval;\n"
       "    elements = { 0.0.0.0/0 }\n  }\n"
       "  set alias_all_v6 {\n    type ipv6_addr; flags interval;\n"
       "    elements = { ::/0 }\n  }\n"},
      {"a name that would break out of the script",
       makeAlias("x { } ; flush ruleset ; set y", "host", {"10.0.0.1"}), ""},
  };
  std::vector<std::string> logs;
  setLogSink([&logs](std::string_view l) { logs.emplace_back(l); });
  for (const Case& c : cases) {
    std::string out;
    Strings deferred;
    aliasSetDedup dedup;
    renderAddressAliasSetsDedup(out, deferred, dedup, c.alias);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_TRUE(deferred.empty()) << c.name;
    if (!out.empty()) {
      EXPECT_EQ(nftRefusal(script(out)), "") << c.name;
    }
  }
  setLogSink(nullptr);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("alias \"x { } ; flush ruleset ; set y\" has a name that cannot appear"),
            std::string::npos)
      << logs[0];
}

TEST_F(AliasSetsNftTest, FqdnAliasNotResolvedYetHasNoSet) {
  objects::eraseFqdnCacheMember("pending");
  std::string out;
  Strings deferred;
  aliasSetDedup dedup;
  renderAddressAliasSetsDedup(out, deferred, dedup,
                              makeAlias("pending", "fqdn", {"host.example.com"}));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(dedup.byContent.empty());
}

TEST_F(AliasSetsNftTest, EqualContentsShareOneSet) {
  const Strings big = spacedHosts(1500);
  Strings bigShuffled(big.rbegin(), big.rend());
  bigShuffled.push_back(big[7] + "/32");
  const objects::Alias aliases[] = {
      makeAlias("first", "host", {"10.0.0.1", "10.0.0.2", "2001:db8::1"}),
      makeAlias("second", "network", {"10.0.0.2/32", "10.0.0.1/32", "2001:0DB8:0::0001/128"}),
      makeAlias("third", "host", {"10.0.0.1", "10.0.0.2", "2001:db8::2"}),
      makeAlias("large", "network", big),
      makeAlias("large_again", "host", bigShuffled),
  };
  std::string out;
  Strings deferred;
  aliasSetDedup dedup;
  for (const auto& a : aliases) renderAddressAliasSetsDedup(out, deferred, dedup, a);

  for (const char* written : {"alias_first_v4", "alias_first_v6", "alias_third_v6",
                              "alias_large_v4"}) {
    EXPECT_NE(out.find(std::string("set ") + written + " {"), std::string::npos) << written;
    EXPECT_EQ(dedup.resolve(written), written);
  }
  for (const char* shared : {"second_v4", "second_v6", "third_v4", "large_again_v4"}) {
    EXPECT_EQ(out.find(std::string("alias_") + shared), std::string::npos) << shared;
  }
  EXPECT_EQ(dedup.resolve("alias_second_v4"), "alias_first_v4");
  EXPECT_EQ(dedup.resolve("alias_second_v6"), "alias_first_v6");
  EXPECT_EQ(dedup.resolve("alias_third_v4"), "alias_first_v4");
  EXPECT_EQ(dedup.resolve("alias_large_again_v4"), "alias_large_v4");
  EXPECT_EQ(dedup.resolve("alias_unknown_v4"), "alias_unknown_v4");
  EXPECT_EQ(dedup.byContent.size(), 4u);
  EXPECT_EQ(dedup.alias.size(), 4u);

  // The shared large set is filled once: 1000 elements, then the other 500.
  ASSERT_EQ(deferred.size(), 2u);
  EXPECT_EQ(deferred[0].rfind("add element inet zyt_user alias_large_v4 { 10.0.0.0/32, ", 0), 0u);
  EXPECT_EQ(std::count(deferred[0].begin(), deferred[0].end(), ','), 999);
  EXPECT_EQ(std::count(deferred[1].begin(), deferred[1].end(), ','), 499);
  const std::string tail = ", " + big.back() + "/32 }";
  EXPECT_EQ(deferred[1].substr(deferred[1].size() - tail.size()), tail);
  EXPECT_EQ(nftRefusal(script(out, deferred)), "");
}

TEST_F(AliasSetsNftTest, LargeSetsAreSizedAndFilledAfterTheTable) {
  struct Case {
    size_t elements;
    int64_t size;      // 0: written inline
    size_t commands;
    bool load;         // loaded for real and listed back
  };
  const Case cases[] = {
      {500, 0, 0, false},
      {501, 131072, 1, true},
      {65536, 131072, 66, false},
      {65537, 262144, 66, false},
      {70000, 262144, 70, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elements);
    std::string out;
    Strings deferred;
    aliasSetDedup dedup;
    renderAddressAliasSetsDedup(out, deferred, dedup,
                                makeAlias("big", "host", spacedHosts(c.elements)));
    EXPECT_EQ(deferred.size(), c.commands);
    if (c.size == 0) {
      EXPECT_EQ(out.find("size"), std::string::npos);
      EXPECT_EQ(std::count(out.begin(), out.end(), ','), static_cast<long>(c.elements) - 1);
    } else {
      EXPECT_EQ(out, fmt::format("  set alias_big_v4 {{\n"
                                 "    type ipv4_addr; flags interval; size {};\n"
                                 "  }}\n",
                                 c.size));
    }
    for (const std::string& d : deferred) {
      EXPECT_LE(std::count(d.begin(), d.end(), ','), 999);
      EXPECT_EQ(d.rfind("add element inet zyt_user alias_big_v4 { ", 0), 0u);
    }
    if (!c.load) {
      if (c.elements == 500) {
        EXPECT_EQ(nftRefusal(script(out, deferred)), "");
      }
      continue;
    }
    nft({"delete", "table", "inet", "zyt_user"});
    const RunResult load = nft({"-f", "-"}, script(out, deferred));
    ASSERT_FALSE(load.error) << load.error.message() << ": " << load.err;
    const RunResult list = nft({"-j", "list", "set", "inet", "zyt_user", "alias_big_v4"});
    ASSERT_FALSE(list.error) << list.err;
    const nlohmann::json doc = nlohmann::json::parse(list.out);
    const nlohmann::json* set = nullptr;
    for (const auto& item : doc.at("nftables")) {
      if (item.contains("set")) set = &item.at("set");
    }
    ASSERT_NE(set, nullptr) << list.out.substr(0, 300);
    EXPECT_EQ(set->at("size").get<int64_t>(), c.size);
    EXPECT_EQ(set->at("elem").size(), c.elements);
  }
}

// ---- port sets --------------------------------------------------------------

TEST_F(AliasSetsNftTest, PortSetsAreMergedIntoWhatNftAccepts) {
  struct Case {
    const char* name;
    Strings entries;
    std::string elements;  // "" means no set
  };
  const Case cases[] = {
      {"single port and range", {"80", "8000-8080"}, "80, 8000-8080"},
      {"no entries", {}, ""},
      {"port inside a range", {"80", "80-90"}, "80-90"},
      {"reversed range", {"90-80"}, "80-90"},
      {"adjacent ports and ranges join, sorted", {"443", "82-85", "81", "80"}, "80-85, 443"},
      {"exact duplicates", {"80", "80", "443"}, "80, 443"},
      {"the whole range swallows the rest", {"443", "1-65535", "22"}, "1-65535"},
      {"blanks around the dash; single-port range", {"80 - 90", "100-100"}, "80-90, 100"},
      {"what is no port is dropped",
       {"0", "65536", "x", "80-", "-80", "+80", "8a", "0-10", "1-65536", "1--2", "22 ", "8.5"},
       "22"},
      {"nothing usable", {"0", "junk"}, ""},
      {"top and bottom", {"65535", "1", "65534"}, "1, 65534-65535"},
  };
  for (const Case& c : cases) {
    std::string out;
    renderPortAliasSet(out, makeAlias("web", "port", c.entries));
    if (c.elements.empty()) {
      EXPECT_EQ(out, "") << c.name;
      continue;
    }
    EXPECT_EQ(out,
              "  set ports_web {\n"
              "    type inet_service; flags interval;\n"
              "    elements = { " + c.elements + " }\n"
              "  }\n")
        << c.name;
    EXPECT_EQ(nftRefusal(script(out)), "") << c.name;
  }
}

// ---- save-time check --------------------------------------------------------

FirewallRuleV2 ruleNaming(bool enabled, const char* src, const char* dst = "",
                          const char* exclSrc = "", const char* exclDst = "") {
  auto ep = [](const char* name) {
    Endpoint e;
    e.kind = *name ? "alias" : "any";
    e.name = name;
    return e;
  };
  FirewallRuleV2 r;
  r.enabled = enabled;
  r.source = ep(src);
  r.destination = ep(dst);
  if (*exclSrc) r.exclude_source = ep(exclSrc);
  if (*exclDst) r.exclude_destination = ep(exclDst);
  return r;
}

TEST(ValidateAliasesResolvable, LogsAliasesThatResolveToNothing) {
  objects::eraseFqdnCacheMember("pending");
  const std::vector<objects::Alias> aliases = {
      makeAlias("web", "host", {"192.0.2.10"}),
      makeAlias("empty_host", "host", {}),
      makeAlias("pending", "fqdn", {"host.example.com"}),
      makeAlias("sshlockout", "host", {}),
      makeAlias("virusprot", "network", {}),
      makeAlias("no_ports", "port", {}),
      makeAlias("feed", "url_table", {"https://example.com/list.txt"}),
      makeAlias("unused_empty", "network", {}),
  };
  struct Case {
    const char* name;
    std::vector<FirewallRuleV2> rules;
    std::string want;  // "" means no line
  };
  const Case cases[] = {
      {"every place of an enabled rule counts, each name once",
       {ruleNaming(true, "web", "pending"), ruleNaming(true, "", "", "empty_host", "sshlockout"),
        ruleNaming(true, "pending", "virusprot"), ruleNaming(true, "no_ports", "feed"),
        ruleNaming(false, "unused_empty"), ruleNaming(true, "missing_alias")},
       "firewall: 2 rule alias(es) currently resolve to nothing: "
       "alias \"empty_host\" resolved to 0 addresses \u2014 a rule using it would match nothing; "
       "alias \"pending\": fqdn alias \"pending\" has not resolved yet"},
      {"a disabled rule naming an empty alias", {ruleNaming(false, "empty_host", "pending")}, ""},
      {"nothing wrong", {ruleNaming(true, "web", "feed")}, ""},
      {"no rules", {}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> logs;
    setLogSink([&logs](std::string_view l) {
      logs.emplace_back(l.substr(20, l.size() - 21));  // without date and line end
    });
    const Error err = validateAliasesResolvable(c.rules, aliases);
    setLogSink(nullptr);
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(logs, c.want.empty() ? Strings{} : Strings{c.want}) << c.name;
  }
}

}  // namespace
}  // namespace zyt::firewall
