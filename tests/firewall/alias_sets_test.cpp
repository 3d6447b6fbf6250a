#include "firewall/compiler/alias_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "objects/alias_resolution.h"
#include "platform/log.h"
#include "platform/process.h"
#include "support/nft_check.h"
#include "support/firewall_builders.h"
#include "support/json_text.h"
#include "support/netns.h"

namespace zyt::firewall {
namespace {

using Strings = std::vector<std::string>;
using test::savedAlias;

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

using test::nftCheckRefusal;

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

// ---- family split -----------------------------------------------------------

TEST(SplitAddrEntries, SortsByFamilyKeepingTheText) {
  const AddrFamilies got = splitAddrEntries({
      "10.0.0.1", "2001:db8::/32", "10.0.0.0/8", "::ffff:192.0.2.1", "::ffff:10.0.0.0/104",
      "::1.2.3.4", "10.0.0.0/99", "http://example.com/x", "bogus/24", " 10.0.0.2",
      "fe80::1%eth0", "", "2001:DB8::1"});
  EXPECT_EQ(got.v4, (Strings{"10.0.0.1", "10.0.0.0/8", "::ffff:192.0.2.1", "::ffff:10.0.0.0/104",
                             "10.0.0.0/99"}));
  EXPECT_EQ(got.v6, (Strings{"2001:db8::/32", "::1.2.3.4", "2001:DB8::1"}));
}

// ---- address sets -----------------------------------------------------------

TEST_F(AliasSetsNftTest, AddressSetTextIsAcceptedByNft) {
  std::string out;
  Strings deferred;
  AliasSetDedup dedup;
  renderAddressAliasSetsDedup(
      out, deferred, dedup,
      savedAlias("office", "host", {"10.0.1.0/24", "2001:DB8::1", "10.0.0.0/24", "bogus"}));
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
  EXPECT_EQ(nftCheckRefusal(script(out)), "");
}

TEST_F(AliasSetsNftTest, AddressSetsPerFamily) {
  struct Case {
    const char* name;
    objects::Alias alias;
    std::string want;  // "" means no set at all
  };
  const Case cases[] = {
      {"IPv6 only: no IPv4 set",
       savedAlias("v6only", "host", {"2001:db8::2", "2001:db8::3"}),
       "  set alias_v6only_v6 {\n    type ipv6_addr; flags interval;\n"
       "    elements = { 2001:db8::2/127 }\n  }\n"},
      {"nothing parses", savedAlias("junk", "host", {"bogus", "10.0.0.256", ""}), ""},
      {"no entries", savedAlias("empty", "network", {}), ""},
      {"overlapping networks that nft would refuse",
       savedAlias("nets", "network", {"192.0.2.0/24", "192.0.2.7", "192.168.1.7/24"}),
       "  set alias_nets_v4 {\n    type ipv4_addr; flags interval;\n"
       "    elements = { 192.0.2.0/24, 192.168.1.0/24 }\n  }\n"},
      {"IPv4-mapped entries in the IPv4 set",
       savedAlias("mapped", "host", {"::ffff:192.0.2.1", "::ffff:10.0.0.0/104", "2001:db8::1"}),
       "  set alias_mapped_v4 {\n    type ipv4_addr; flags interval;\n"
       "    elements = { 10.0.0.0/8, 192.0.2.1/32 }\n  }\n"
       "  set alias_mapped_v6 {\n    type ipv6_addr; flags interval;\n"
       "    elements = { 2001:db8::1/128 }\n  }\n"},
      {"URL table: the URL is no address",
       savedAlias("feed", "url_table", {"https://example.com/list.txt", "198.51.100.0/24"}),
       "  set alias_feed_v4 {\n    type ipv4_addr; flags interval;\n"
       "    elements = { 198.51.100.0/24 }\n  }\n"},
      {"whole address space", savedAlias("all", "network", {"0.0.0.0/0", "10.0.0.0/8", "::/0"}),
       "  set alias_all_v4 {\n    type ipv4_addr; flags interval;\n"
       "    elements = { 0.0.0.0/0 }\n  }\n"
       "  set alias_all_v6 {\n    type ipv6_addr; flags interval;\n"
       "    elements = { ::/0 }\n  }\n"},
      {"a name that would break out of the script",
       savedAlias("x { } ; flush ruleset ; set y", "host", {"10.0.0.1"}), ""},
  };
  std::vector<std::string> logs;
  setLogSink([&logs](std::string_view l) { logs.emplace_back(l); });
  for (const Case& c : cases) {
    std::string out;
    Strings deferred;
    AliasSetDedup dedup;
    renderAddressAliasSetsDedup(out, deferred, dedup, c.alias);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_TRUE(deferred.empty()) << c.name;
    if (!out.empty()) {
      EXPECT_EQ(nftCheckRefusal(script(out)), "") << c.name;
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
  AliasSetDedup dedup;
  renderAddressAliasSetsDedup(out, deferred, dedup,
                              savedAlias("pending", "fqdn", {"host.example.com"}));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(dedup.byContent.empty());
}

TEST_F(AliasSetsNftTest, EqualContentsShareOneSet) {
  const Strings big = spacedHosts(1500);
  Strings bigShuffled(big.rbegin(), big.rend());
  bigShuffled.push_back(big[7] + "/32");
  const objects::Alias aliases[] = {
      savedAlias("first", "host", {"10.0.0.1", "10.0.0.2", "2001:db8::1"}),
      savedAlias("second", "network", {"10.0.0.2/32", "10.0.0.1/32", "2001:0DB8:0::0001/128"}),
      savedAlias("third", "host", {"10.0.0.1", "10.0.0.2", "2001:db8::2"}),
      savedAlias("large", "network", big),
      savedAlias("large_again", "host", bigShuffled),
  };
  std::string out;
  Strings deferred;
  AliasSetDedup dedup;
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
  EXPECT_EQ(nftCheckRefusal(script(out, deferred)), "");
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
    AliasSetDedup dedup;
    renderAddressAliasSetsDedup(out, deferred, dedup,
                                savedAlias("big", "host", spacedHosts(c.elements)));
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
        EXPECT_EQ(nftCheckRefusal(script(out, deferred)), "");
      }
      continue;
    }
    nft({"delete", "table", "inet", "zyt_user"}).ignored("the table may not exist yet");
    const RunResult load = nft({"-f", "-"}, script(out, deferred));
    ASSERT_FALSE(load.error) << load.error.message() << ": " << load.err;
    const RunResult list = nft({"-j", "list", "set", "inet", "zyt_user", "alias_big_v4"});
    ASSERT_FALSE(list.error) << list.err;
    const json::Value doc = test::parseJson(list.out);
    const json::Value* set = nullptr;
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
    renderPortAliasSet(out, savedAlias("web", "port", c.entries));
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
    EXPECT_EQ(nftCheckRefusal(script(out)), "") << c.name;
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
      savedAlias("web", "host", {"192.0.2.10"}),
      savedAlias("empty_host", "host", {}),
      savedAlias("pending", "fqdn", {"host.example.com"}),
      savedAlias("sshlockout", "host", {}),
      savedAlias("virusprot", "network", {}),
      savedAlias("no_ports", "port", {}),
      savedAlias("feed", "url_table", {"https://example.com/list.txt"}),
      savedAlias("unused_empty", "network", {}),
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
    validateAliasesResolvable(c.rules, aliases);
    setLogSink(nullptr);
    EXPECT_EQ(logs, c.want.empty() ? Strings{} : Strings{c.want}) << c.name;
  }
}

}  // namespace
}  // namespace zyt::firewall
