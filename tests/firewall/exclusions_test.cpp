#include "firewall/compiler/exclusions.h"

#include <gtest/gtest.h>

#include "support/nft_check.h"
#include "support/firewall_builders.h"

#include <functional>
#include <map>

#include "platform/text.h"
#include "support/netns.h"

namespace zyt::firewall {
namespace {

using firewall::AliasMap;
using firewall::Endpoint;
using firewall::FirewallRuleV2;
using Strings = std::vector<std::string>;

// Answers from fixed tables: iface → family → list.
using test::FakeResolver;

FakeResolver resolver() {
  FakeResolver r;
  r.addrs["eth1"]["ip"] = {"192.168.1.1"};
  r.nets["eth1"]["ip"] = {"192.168.1.0/24"};
  return r;
}

objects::Alias alias(std::string name, Strings entries) {
  objects::Alias a;
  a.name = std::move(name);
  a.type = "network";
  a.entries = std::move(entries);
  return a;
}

AliasMap aliases() {
  AliasMap m;
  for (auto a : {alias("lan4", {"192.168.0.0/16"}), alias("dual", {"10.0.0.0/8", "2001:db8::/32"}),
                 alias("only6", {"2001:db8::/32"}), alias("sshlockout", {}),
                 alias("virusprot", {})}) {
    m[a.name] = a;
  }
  return m;
}

Endpoint ep(std::string kind, std::string value = "") {
  Endpoint e;
  e.kind = std::move(kind);
  if (e.kind == "alias") {
    e.name = std::move(value);
  } else if (e.kind == "iface_address" || e.kind == "iface_network") {
    e.iface = std::move(value);
  } else {
    e.value = std::move(value);
  }
  return e;
}

FirewallRuleV2 rule(std::optional<Endpoint> src, std::optional<Endpoint> dst = std::nullopt) {
  FirewallRuleV2 r;
  r.id = "rule_12";
  r.action = "pass";
  r.exclude_source = std::move(src);
  r.exclude_destination = std::move(dst);
  return r;
}

const Strings kV4 = {"ip"};
const Strings kV6 = {"ip6"};
const Strings kBoth = {"ip", "ip6"};

TEST(RuleExclusions, SetFieldsSourceFirst) {
  EXPECT_TRUE(ruleExclusions(rule(std::nullopt)).empty());

  const FirewallRuleV2 both = rule(ep("host", "192.0.2.1"), ep("alias", "lan4"));
  const auto ex = ruleExclusions(both);
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].ep, &*both.exclude_source);  // the rule's own endpoint
  EXPECT_EQ(ex[0].key, "saddr");
  EXPECT_EQ(ex[0].label, "exclusion source");
  EXPECT_EQ(ex[0].comment, "zyt-exclude-src");
  EXPECT_EQ(ex[1].ep, &*both.exclude_destination);
  EXPECT_EQ(ex[1].key, "daddr");
  EXPECT_EQ(ex[1].label, "exclusion destination");
  EXPECT_EQ(ex[1].comment, "zyt-exclude-dst");

  const auto dstOnly = ruleExclusions(rule(std::nullopt, ep("any")));
  ASSERT_EQ(dstOnly.size(), 1u);
  EXPECT_EQ(dstOnly[0].key, "daddr");
}

TEST(ExclusionGuard, CommentAndItsParser) {
  auto commentFor = [](std::string id, bool dst = false) {
    FirewallRuleV2 r = rule(ep("host", "192.0.2.1"), ep("host", "192.0.2.2"));
    r.id = std::move(id);
    return exclusionGuardComment(ruleExclusions(r)[dst ? 1 : 0], r);
  };
  EXPECT_EQ(commentFor("rule_12"), "zyt-exclude-src rule_12");
  EXPECT_EQ(commentFor("rule_12", true), "zyt-exclude-dst rule_12");
  EXPECT_EQ(commentFor(""), "zyt-exclude-src");
  EXPECT_EQ(commentFor("a\"b\\c\nd"), "zyt-exclude-src a'b c d");

  // The whole comment is kept within nft's limit, whatever the id.
  for (const std::string& id : {std::string(300, 'x'), std::string(150, '\x01'),
                               std::string(120, '\xff'), "r" + std::string(80, '\x7f')}) {
    const std::string c = commentFor(id);
    EXPECT_EQ(c.rfind("zyt-exclude-src ", 0), 0u) << c;
    EXPECT_LE(text::quote(c).size() - 2, 128u) << c;
  }

  struct Case {
    std::string comment;
    GuardSide want;
  };
  for (const Case& c : std::vector<Case>{
           {"zyt-exclude-dst rule_7 extra", {"destination", "rule_7", true}},
           {"zyt-exclude-src", {"source", "", true}},
           {"  zyt-exclude-src\t rule_7 ", {"source", "rule_7", true}},
           {"zyt-exclude-srcx rule_7", {"", "", false}},
           {"rule_7 zyt-exclude-src", {"", "", false}},
           {"", {"", "", false}},
           {" \t", {"", "", false}},
       }) {
    const GuardSide g = exclusionGuardSide(c.comment);
    EXPECT_EQ(g.side, c.want.side) << c.comment;
    EXPECT_EQ(g.ruleId, c.want.ruleId) << c.comment;
    EXPECT_EQ(g.isGuard, c.want.isGuard) << c.comment;
  }
  const GuardSide back = exclusionGuardSide(commentFor("rule_12", true));
  EXPECT_EQ(back.side, "destination");
  EXPECT_EQ(back.ruleId, "rule_12");
}

TEST(ExclusionTerms, NarrowsDenyNoOpLabel) {
  EXPECT_FALSE(endpointNarrows(ep("")));
  EXPECT_FALSE(endpointNarrows(ep("any")));
  EXPECT_TRUE(endpointNarrows(ep("loopback")));
  EXPECT_TRUE(endpointNarrows(ep("mac")));

  FirewallRuleV2 r;
  for (const auto& [action, deny] : std::vector<std::pair<std::string, bool>>{
           {"block", true}, {"reject", true}, {"pass", false}, {"web_server_protect", false},
           {"Block", false}, {"", false}}) {
    r.action = action;
    EXPECT_EQ(ruleIsDeny(r), deny) << action;
  }

  const AliasMap m = aliases();
  auto noOp = [&](const Endpoint& e, const AliasMap& am) {
    return exclusionIsNoOp(ruleExclusions(rule(e))[0], am);
  };
  EXPECT_TRUE(noOp(ep("alias", "sshlockout"), m));
  EXPECT_TRUE(noOp(ep("alias", "virusprot"), m));
  EXPECT_FALSE(noOp(ep("alias", "sshlockout"), {}));  // it must exist
  EXPECT_FALSE(noOp(ep("alias", "lan4"), m));
  EXPECT_FALSE(noOp(ep("host", "sshlockout"), m));

  EXPECT_EQ(exclusionFamLabel(kBoth), "IPv4/IPv6");
  EXPECT_EQ(exclusionFamLabel(kV6), "IPv6");
  EXPECT_EQ(exclusionFamLabel({}), "");
  EXPECT_EQ(exclusionFamLabel({"ip6", "inet"}), "IPv6/IPv4");
}

TEST(ExclusionFamilyCoverage, CoveredAndMissingInOrder) {
  const FakeResolver res = resolver();
  const AliasMap m = aliases();
  struct Case {
    Endpoint e;
    bool dst;
    Strings covered, missing;
  };
  for (const Case& c : std::vector<Case>{
           {ep("alias", "lan4"), false, {"ip"}, {"ip6"}},
           {ep("alias", "dual"), true, {"ip", "ip6"}, {}},
           {ep("mac", "aa:bb:cc:dd:ee:ff"), false, {"ip", "ip6"}, {}},
           {ep("mac", "aa:bb:cc:dd:ee:ff"), true, {}, {"ip", "ip6"}},
           {ep("host", "2001:db8::5"), false, {"ip6"}, {"ip"}},
           {ep("iface_address", "eth1"), false, {"ip"}, {"ip6"}},
           {ep("loopback"), true, {"ip", "ip6"}, {}},
           {ep("any"), false, {}, {"ip", "ip6"}},  // no expression to match
       }) {
    const FirewallRuleV2 r = c.dst ? rule(std::nullopt, c.e) : rule(c.e);
    const FamilyCoverage got = exclusionFamilyCoverage(ruleExclusions(r)[0], kBoth, m, res);
    EXPECT_EQ(got.covered, c.covered) << c.e.kind << " " << c.e.value << c.e.name;
    EXPECT_EQ(got.missing, c.missing) << c.e.kind << " " << c.e.value << c.e.name;
  }
}

TEST(RuleExclusionRefusal, Cases) {
  const FakeResolver res = resolver();
  const AliasMap m = aliases();
  const std::string src = "exclusion source";
  const std::string dst = "exclusion destination";
  struct Case {
    std::string name;
    FirewallRuleV2 r;
    Strings families;
    ExclusionRefusal want;
  };
  const std::vector<Case> cases = {
      {"no exclusions", rule(std::nullopt), kBoth, {}},
      {"kind any", rule(ep("any"), ep("any")), kBoth, {}},
      {"empty kind", rule(ep(""), ep("")), kBoth, {}},
      {"sshlockout while empty", rule(ep("alias", "sshlockout")), kBoth, {}},
      {"virusprot while empty", rule(std::nullopt, ep("alias", "virusprot")), kV4, {}},
      {"v4-only alias on both families: partial, no refusal", rule(ep("alias", "lan4")), kBoth,
       {}},
      {"valid source MAC", rule(ep("mac", "aa:bb:cc:dd:ee:ff")), kV6, {}},
      {"loopback", rule(ep("loopback")), kV6, {}},
      {"empty families, whatever the exclusions",
       rule(ep("alias", "nosuch"), ep("mac", "aa:bb:cc:dd:ee:ff")), {}, {}},
      {"unknown alias", rule(ep("alias", "nosuch")), kBoth,
       {src, "exclusion source references alias \"nosuch\", which does not exist"}},
      {"destination MAC, whatever its value",
       rule(std::nullopt, ep("mac", "aa:bb:cc:dd:ee:ff")), kBoth,
       {dst,
        "exclusion destination is a MAC address, but a link-layer address can only be "
        "excluded on the SOURCE side"}},
      {"bad source MAC", rule(ep("mac", "aa:bb")), kV4,
       {src,
        "exclusion source MAC \"aa:bb\" is not a 6-byte link-layer address, so it has no "
        "`ether saddr` form"}},
      {"IPv6 host on an IPv4 rule", rule(ep("host", "2001:db8::5")), kV4,
       {src,
        "exclusion source \"2001:db8::5\" is not an IPv4 address, and this rule only renders "
        "IPv4"}},
      {"IPv4 network on an IPv6 rule", rule(std::nullopt, ep("network", "10.0.0.0/8")), kV6,
       {dst,
        "exclusion destination \"10.0.0.0/8\" is not an IPv6 address, and this rule only "
        "renders IPv6"}},
      {"unparsable host on both", rule(ep("host", "nohost")), kBoth,
       {src,
        "exclusion source \"nohost\" is not an IPv4/IPv6 address, and this rule only renders "
        "IPv4/IPv6"}},
      {"alias without members of the family", rule(ep("alias", "only6")), kV4,
       {src,
        "exclusion source alias \"only6\" currently resolves to no IPv4 addresses (an FQDN that "
        "has not resolved yet, a GeoIP country with no data file, or a URL table whose fetch "
        "failed)"}},
      {"interface without address", rule(ep("iface_address", "eth9")), kBoth,
       {src, "exclusion source interface \"eth9\" currently has no IPv4/IPv6 address"}},
      {"interface without network", rule(std::nullopt, ep("iface_network", "eth1")), kV6,
       {dst, "exclusion destination interface \"eth1\" currently has no IPv6 network"}},
      {"firewall without address", rule(ep("this_firewall")), kV4,
       {src, "exclusion source is the firewall itself, which currently has no IPv4 address"}},
      {"unknown kind", rule(ep("weird")), kV4,
       {src, "exclusion source (kind \"weird\") has no IPv4 expression"}},
      {"both fail: the source is reported", rule(ep("alias", "nosuch"), ep("mac", "x")), kBoth,
       {src, "exclusion source references alias \"nosuch\", which does not exist"}},
      {"source fine, destination fails", rule(ep("alias", "dual"), ep("alias", "gone")), kBoth,
       {dst, "exclusion destination references alias \"gone\", which does not exist"}},
  };
  for (const auto& c : cases) {
    const ExclusionRefusal got = ruleExclusionRefusal(c.r, c.families, m, res);
    EXPECT_EQ(got.field, c.want.field) << c.name;
    EXPECT_EQ(got.reason, c.want.reason) << c.name;
  }
  // A no-op needs the alias to exist; without it the unknown-alias row applies.
  const ExclusionRefusal gone = ruleExclusionRefusal(rule(ep("alias", "sshlockout")), kV4, {}, res);
  EXPECT_EQ(gone.reason, "exclusion source references alias \"sshlockout\", which does not exist");
}

// ---- judged by nft -------------------------------------------------------------

class ExclusionsNft : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(test::enterPrivateNetns(&why)) << why;
  }

  static std::string refusal(const Strings& lines) {
    return test::nftCheckRefusal(test::nftTable(
        "t",
        {"set alias_lan4_v4 { type ipv4_addr; flags interval; elements = { 192.168.0.0/16 } }",
         "set alias_dual_v4 { type ipv4_addr; flags interval; elements = { 10.0.0.0/8 } }",
         "set alias_dual_v6 { type ipv6_addr; flags interval; elements = { 2001:db8::/32 } }"},
        {{"input", lines, "filter - 150"}}));
  }
};

// The guard line as the compiler writes it, for every family that covers.
TEST_F(ExclusionsNft, GuardLinesLoad) {
  const FakeResolver res = resolver();
  const AliasMap m = aliases();
  const std::vector<FirewallRuleV2> rules = {
      rule(ep("host", "192.0.2.1"), ep("network", "2001:db8::/48")),
      rule(ep("mac", "aa:bb:cc:dd:ee:ff"), ep("alias", "dual")),
      rule(ep("alias", "lan4"), ep("iface_network", "eth1")),
      rule(ep("iface_address", "eth1"), ep("loopback")),
  };
  const std::vector<std::string> ids = {"rule_7", std::string(300, 'x'), "a\"b\\c #}{;",
                                        "r" + std::string(120, '\xff')};
  Strings lines;
  for (size_t i = 0; i < rules.size(); ++i) {
    FirewallRuleV2 r = rules[i];
    r.id = ids[i];
    for (const RuleExclusion& ex : ruleExclusions(r)) {
      for (const std::string& fam : exclusionFamilyCoverage(ex, kBoth, m, res).covered) {
        const firewall::EndpointExpr e =
            firewall::renderEndpoint(*ex.ep, ex.key, fam, false, m, res);
        lines.push_back(e.value + " counter return comment " +
                        text::quote(exclusionGuardComment(ex, r)));
      }
    }
  }
  EXPECT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "ip saddr == 192.0.2.1 counter return comment \"zyt-exclude-src rule_7\"");
  EXPECT_EQ(refusal(lines), "");
}

// The tag in front of an id that was cleaned on its own can push the comment
// past nft's limit; cleaning the whole comment cannot.
TEST_F(ExclusionsNft, LongIdWouldOverflowWithoutWholeCommentCleaning) {
  const std::string id(120, '\xff');  // each byte is written as a 4-character escape
  const std::string naive = "zyt-exclude-src " + firewall::sanitizeComment(id);
  EXPECT_NE(refusal({"ip saddr 192.0.2.1 counter return comment " + text::quote(naive)}), "");
  FirewallRuleV2 r = rule(ep("host", "192.0.2.1"));
  r.id = id;
  const std::string guard = exclusionGuardComment(ruleExclusions(r)[0], r);
  EXPECT_EQ(refusal({"ip saddr 192.0.2.1 counter return comment " + text::quote(guard)}), "");
}

}  // namespace
}  // namespace zyt::firewall
