#include "diagnostics/exclusion_advisories.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/json.h"
#include "support/firewall_builders.h"

namespace zyt::diagnostics {
namespace {

using firewall::AliasMap;
using firewall::Endpoint;
using firewall::FirewallRuleV2;
using firewall::RuleRenderRefusal;
using Strings = std::vector<std::string>;

using test::FakeResolver;

FakeResolver resolver() {
  FakeResolver r;
  r.addrs["eth1"]["ip"] = {"192.168.1.1"};
  r.nets["eth1"]["ip"] = {"192.168.1.0/24"};
  r.firewall["ip"] = {"192.168.1.1"};
  return r;
}

Endpoint ep(std::string kind, std::string arg = "") {
  return test::endpoint(std::move(kind), std::move(arg));
}

objects::Alias alias(std::string name, Strings entries) {
  objects::Alias a;
  a.name = std::move(name);
  a.type = "network";
  a.entries = json::Slice<std::string>(std::move(entries));
  return a;
}

AliasMap aliases() {
  AliasMap m;
  for (auto a : {alias("lan4", {"192.168.0.0/16"}), alias("only6", {"2001:db8::/32"}),
                 alias("dual", {"10.0.0.0/8", "2001:db8::/32"}),
                 alias("all4", {"10.0.0.0/8", " 0.0.0.0/0 "}), alias("sshlockout", {"10.9.9.9"}),
                 alias("virusprot", {"10.9.9.8"})}) {
    m[a.name] = a;
  }
  return m;
}

FirewallRuleV2 baseRule() {
  return test::enabledRule("r1", [](FirewallRuleV2& r) { r.description = "lan out"; });
}

firewall::FirewallConfigV2 config() {
  firewall::FirewallConfigV2 cfg;
  objects::Service ping6;
  ping6.name = "ping6";
  ping6.protocol = "icmpv6";
  cfg.services = json::Slice<objects::Service>(std::vector<objects::Service>{ping6});
  return cfg;
}

std::string sameEndpoint(const std::string& side, const std::string& label,
                         const std::string& verb) {
  return "The " + side + " exclusion names the same endpoint as the rule's own " + side + " (" +
         label +
         "). Each line of the rule tests the exclusion the other way, so it spares every packet "
         "the rule could match, and the rule can never " +
         verb +
         " anything -- its counter stays at 0 for as long as it is written this way. Nothing is "
         "missing from the ruleset: this is what the exclusion as written means. Narrow the "
         "exclusion to the part you want carved out (a host inside the network, rather than the "
         "network itself), or widen the rule's " +
         side + ".";
}

std::string wholeSpace(const std::string& subject, const std::string& verb = "permit") {
  return subject +
         " covers the whole address space. Each line of this rule tests the exclusion the other "
         "way, so no packet is left for the rule: it can never " +
         verb + " anything, and its counter stays at 0. Narrow the exclusion to the part you "
                "actually want carved out.";
}

// Each advisory fills the whole record: whose rule, where, how it is shown.
TEST(ExclusionAdvisories, FillTheWholeRecord) {
  using Advise = std::function<std::optional<RuleRenderRefusal>(const FirewallRuleV2&)>;
  const Advise cancels = [](const FirewallRuleV2& r) {
    return exclusionCancelsRuleAdvisory(r, aliases());
  };
  const Advise gap = [](const FirewallRuleV2& r) {
    return exclusionFamilyGapAdvisory(r, config(), aliases(), resolver());
  };
  auto record = [](std::string field, std::string headline, std::string reason) {
    return RuleRenderRefusal{.rule_id = "r1",
                             .description = "lan out",
                             .field = std::move(field),
                             .reason = std::move(reason),
                             .state = "rendered",
                             .headline = std::move(headline),
                             .severity = "advisory"};
  };
  const struct {
    const char* name;
    Advise advise;
    std::function<void(FirewallRuleV2&)> edit;
    RuleRenderRefusal want;
  } cases[] = {
      {"an exclusion of the whole address space", cancels,
       [](FirewallRuleV2& r) { r.exclude_destination = ep("network", " ::/0\t"); },
       record("exclusion destination", "exclusion spares every packet",
              wholeSpace("exclusion destination"))},
      {"an exclusion of the rule's own endpoint", cancels,
       [](FirewallRuleV2& r) {
         r.source = ep("network", "10.0.0.0/8");
         r.exclude_source = r.source;
       },
       record("exclusion source", "exclusion cancels this rule",
              sameEndpoint("source", "network", "permit"))},
      {"an IPv4-only alias as exclusion of a rule for both families", gap,
       [](FirewallRuleV2& r) { r.exclude_source = ep("alias", "lan4"); },
       record(
           "exclusion source", "IPv4-only exclusion",
           "exclusion source alias \"lan4\" currently holds IPv4 addresses only, so this rule's "
           "lines carve it out for IPv4 and not for IPv6. This rule's IP version is \"both\", so "
           "an IPv6 line of it IS rendered and loaded -- without the exclusion -- and IPv6 "
           "traffic matching that exclusion is still permitted by this rule. Nothing is missing "
           "from the ruleset and no packet behaves differently because of it: an IPv6 exclusion "
           "of an empty set would spare nothing either. The fix is the DATA, not the rule: give "
           "alias \"lan4\" IPv6 entries (a GeoIP country needs its <CC>.v6.txt file in "
           "/var/lib/zyt/geoip, an FQDN alias needs an AAAA record for its name, a URL table "
           "needs IPv6 ranges in the fetched list). Or set this rule's IP version to IPv4, so "
           "its scope matches what the exclusion can cover.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirewallRuleV2 r = baseRule();
    c.edit(r);
    const auto adv = c.advise(r);
    ASSERT_TRUE(adv.has_value());
    EXPECT_EQ(json::marshal(*adv), json::marshal(c.want));
  }
}

TEST(ExclusionCancelsRuleAdvisory, Cases) {
  struct Case {
    std::string name;
    std::function<void(FirewallRuleV2&)> edit;
    std::string field;  // "" for no advisory
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no exclusions", [](FirewallRuleV2&) {}, "", ""},
      {"exclusions of kind any and empty, equal to the endpoints",
       [](FirewallRuleV2& r) {
         r.source = ep("any");
         r.exclude_source = ep("any");
         r.destination = ep("");
         r.exclude_destination = ep("");
       },
       "", ""},
      {"whole space whatever the action",
       [](FirewallRuleV2& r) {
         r.action = "block";
         r.invert_destination = true;
         r.exclude_destination = ep("host", "::/0");
       },
       "exclusion destination", wholeSpace("exclusion destination", "block")},
      {"alias holding a default route",
       [](FirewallRuleV2& r) { r.exclude_source = ep("alias", "all4"); }, "exclusion source",
       wholeSpace("exclusion source alias \"all4\"")},
      {"unknown alias does not cover everything",
       [](FirewallRuleV2& r) { r.exclude_source = ep("alias", "nosuch"); }, "", ""},
      {"a default route with a different prefix is not everything",
       [](FirewallRuleV2& r) { r.exclude_source = ep("network", "0.0.0.0/1"); }, "", ""},
      {"whole space on the destination beats same endpoint on the source",
       [](FirewallRuleV2& r) {
         r.source = ep("network", "10.0.0.0/8");
         r.exclude_source = r.source;
         r.exclude_destination = ep("network", "0.0.0.0/0");
       },
       "exclusion destination", wholeSpace("exclusion destination")},
      {"whole space on the source, same endpoint on the destination",
       [](FirewallRuleV2& r) {
         r.exclude_source = ep("network", "0.0.0.0/0");
         r.destination = ep("host", "192.0.2.1");
         r.exclude_destination = r.destination;
       },
       "exclusion source", wholeSpace("exclusion source")},
      {"same endpoint, inverted side",
       [](FirewallRuleV2& r) {
         r.source = ep("network", "10.0.0.0/8");
         r.exclude_source = r.source;
         r.invert_source = true;
       },
       "", ""},
      {"same destination on a block rule",
       [](FirewallRuleV2& r) {
         r.action = "block";
         r.destination = ep("iface_address", "eth1");
         r.exclude_destination = r.destination;
       },
       "exclusion destination",
       sameEndpoint("destination", "Interface address (eth1)", "block")},
      {"same alias on a reject rule",
       [](FirewallRuleV2& r) {
         r.action = "reject";
         r.source = ep("alias", "lan4");
         r.exclude_source = r.source;
       },
       "exclusion source", sameEndpoint("source", "alias", "block")},
      {"one differing field is not the same endpoint",
       [](FirewallRuleV2& r) {
         r.source = ep("network", "10.0.0.0/8");
         r.exclude_source = r.source;
         r.exclude_source->iface = "eth1";
       },
       "", ""},
  };
  const AliasMap am = aliases();
  for (const Case& c : cases) {
    FirewallRuleV2 r = baseRule();
    c.edit(r);
    const auto adv = exclusionCancelsRuleAdvisory(r, am);
    EXPECT_EQ(adv ? adv->field : "", c.field) << c.name;
    EXPECT_EQ(adv ? adv->reason : "", c.reason) << c.name;
  }
}

struct GapWant {
  std::string field;  // "" for no advisory
  std::string headline;
  std::string subject;  // how the reason begins
  std::string verb;
  std::string tail;  // remedy and hint, how the reason ends
};

TEST(ExclusionFamilyGapAdvisory, Cases) {
  const std::string hint4 =
      " Or set this rule's IP version to IPv4, so its scope matches what the exclusion can "
      "cover.";
  struct Case {
    std::string name;
    std::function<void(FirewallRuleV2&)> edit;
    GapWant want;
  };
  const std::vector<Case> cases = {
      {"no exclusions", [](FirewallRuleV2&) {}, {}},
      {"rule for one family",
       [](FirewallRuleV2& r) {
         r.ip_version = "ipv4";
         r.exclude_source = ep("alias", "lan4");
       },
       {}},
      {"icmp body renders IPv4 only",
       [](FirewallRuleV2& r) {
         r.protocol = "icmp";
         r.exclude_source = ep("alias", "lan4");
       },
       {}},
      {"user groups render IPv4 only",
       [](FirewallRuleV2& r) {
         r.user_groups = {"staff"};
         r.exclude_source = ep("alias", "lan4");
       },
       {}},
      {"IPv4 source body",
       [](FirewallRuleV2& r) {
         r.source = ep("host", "192.0.2.1");
         r.exclude_source = ep("alias", "lan4");
       },
       {}},
      {"a body that renders nowhere",
       [](FirewallRuleV2& r) {
         r.source = ep("alias", "nosuch");
         r.exclude_destination = ep("alias", "lan4");
       },
       {}},
      {"sshlockout is a no-op",
       [](FirewallRuleV2& r) { r.exclude_source = ep("alias", "sshlockout"); }, {}},
      {"virusprot is a no-op",
       [](FirewallRuleV2& r) { r.exclude_destination = ep("alias", "virusprot"); }, {}},
      {"an IPv4 host is not reportable",
       [](FirewallRuleV2& r) { r.exclude_source = ep("host", "192.0.2.7"); }, {}},
      {"an IPv6 network is not reportable",
       [](FirewallRuleV2& r) { r.exclude_source = ep("network", "2001:db8::/32"); }, {}},
      {"an alias of both families",
       [](FirewallRuleV2& r) { r.exclude_source = ep("alias", "dual"); }, {}},
      {"an alias covering nothing is a refusal, not a gap",
       [](FirewallRuleV2& r) { r.exclude_source = ep("alias", "nosuch"); }, {}},
      {"IPv6-only alias on a block rule",
       [](FirewallRuleV2& r) {
         r.action = "block";
         r.exclude_destination = ep("alias", "only6");
       },
       {"exclusion destination", "IPv6-only exclusion", "exclusion destination alias \"only6\"",
        "blocked",
        "give alias \"only6\" IPv4 entries (a GeoIP country needs its <CC>.v6.txt file in "
        "/var/lib/zyt/geoip, an FQDN alias needs an AAAA record for its name, a URL table needs "
        "IPv4 ranges in the fetched list). Or set this rule's IP version to IPv6, so its scope "
        "matches what the exclusion can cover."}},
      {"interface address",
       [](FirewallRuleV2& r) { r.exclude_source = ep("iface_address", "eth1"); },
       {"exclusion source", "IPv4-only exclusion",
        "exclusion source, the address of interface \"eth1\",", "permitted",
        "give interface \"eth1\" an IPv6 address." + hint4}},
      {"interface network",
       [](FirewallRuleV2& r) { r.exclude_destination = ep("iface_network", "eth1"); },
       {"exclusion destination", "IPv4-only exclusion",
        "exclusion destination, the network of interface \"eth1\",", "permitted",
        "give interface \"eth1\" an IPv6 address." + hint4}},
      {"this firewall",
       [](FirewallRuleV2& r) { r.exclude_destination = ep("this_firewall"); },
       {"exclusion destination", "IPv4-only exclusion",
        "exclusion destination (the firewall's own addresses)", "permitted",
        "give the firewall an IPv6 address." + hint4}},
      {"covered family outside the body: no hint",
       [](FirewallRuleV2& r) {
         r.service = "ping6";  // the effective protocol, icmpv6, renders in IPv6 only
         r.exclude_source = ep("iface_address", "eth1");
       },
       {"exclusion source", "IPv4-only exclusion",
        "exclusion source, the address of interface \"eth1\",", "permitted",
        "give interface \"eth1\" an IPv6 address."}},
      {"a refused source exclusion is passed over for the destination's gap",
       [](FirewallRuleV2& r) {
         r.exclude_source = ep("alias", "nosuch");
         r.exclude_destination = ep("alias", "lan4");
       },
       {"exclusion destination", "IPv4-only exclusion", "exclusion destination alias \"lan4\"",
        "permitted",
        "give alias \"lan4\" IPv6 entries (a GeoIP country needs its <CC>.v6.txt file in "
        "/var/lib/zyt/geoip, an FQDN alias needs an AAAA record for its name, a URL table needs "
        "IPv6 ranges in the fetched list)." + hint4}},
  };
  const firewall::FirewallConfigV2 cfg = config();
  const AliasMap am = aliases();
  const FakeResolver res = resolver();
  for (const Case& c : cases) {
    FirewallRuleV2 r = baseRule();
    c.edit(r);
    const auto adv = exclusionFamilyGapAdvisory(r, cfg, am, res);
    if (c.want.field.empty()) {
      EXPECT_FALSE(adv.has_value()) << c.name << ": " << (adv ? adv->reason : "");
      continue;
    }
    ASSERT_TRUE(adv.has_value()) << c.name;
    EXPECT_EQ(adv->field, c.want.field) << c.name;
    EXPECT_EQ(adv->headline, c.want.headline) << c.name;
    const std::string& why = adv->reason;
    EXPECT_EQ(why.rfind(c.want.subject + " currently holds ", 0), 0u) << c.name << ": " << why;
    EXPECT_NE(why.find(" is still " + c.want.verb + " by this rule."), std::string::npos)
        << c.name;
    const std::string tail = "The fix is the DATA, not the rule: " + c.want.tail;
    ASSERT_GE(why.size(), tail.size()) << c.name;
    EXPECT_EQ(why.substr(why.size() - tail.size()), tail) << c.name << ": " << why;
  }
}

TEST(RuleBodyFamilies, FollowsEndpointsProtocolAndGroups) {
  struct Case {
    std::string name;
    std::function<void(FirewallRuleV2&)> edit;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"any", [](FirewallRuleV2&) {}, {"ip", "ip6"}},
      {"IPv6 destination alias", [](FirewallRuleV2& r) { r.destination = ep("alias", "only6"); },
       {"ip6"}},
      {"inverted IPv4 host still IPv4 only",
       [](FirewallRuleV2& r) {
         r.source = ep("host", "192.0.2.1");
         r.invert_source = true;
       },
       {"ip"}},
      {"icmpv6 by service", [](FirewallRuleV2& r) { r.service = "ping6"; }, {"ip6"}},
      {"icmpv6 protocol", [](FirewallRuleV2& r) { r.protocol = "icmpv6"; }, {"ip6"}},
      {"user groups", [](FirewallRuleV2& r) { r.user_groups = {"staff"}; }, {"ip"}},
      {"interface without address",
       [](FirewallRuleV2& r) { r.source = ep("iface_address", "eth9"); }, {}},
  };
  const firewall::FirewallConfigV2 cfg = config();
  const AliasMap am = aliases();
  const FakeResolver res = resolver();
  for (const Case& c : cases) {
    FirewallRuleV2 r = baseRule();
    c.edit(r);
    EXPECT_EQ(ruleBodyFamilies(r, {"ip", "ip6"}, cfg, am, res), c.want) << c.name;
  }
}

TEST(EndpointCoversEverything, Kinds) {
  const AliasMap am = aliases();
  EXPECT_TRUE(endpointCoversEverything(ep("network", "0.0.0.0/0"), am));
  EXPECT_TRUE(endpointCoversEverything(ep("host", "\n::/0 "), am));
  EXPECT_TRUE(endpointCoversEverything(ep("alias", "all4"), am));
  EXPECT_FALSE(endpointCoversEverything(ep("network", "::/00"), am));
  EXPECT_FALSE(endpointCoversEverything(ep("network", "0.0.0.0"), am));
  EXPECT_FALSE(endpointCoversEverything(ep("alias", "lan4"), am));
  EXPECT_FALSE(endpointCoversEverything(ep("alias", "nosuch"), am));
  EXPECT_FALSE(endpointCoversEverything(ep("any"), am));
  EXPECT_FALSE(endpointCoversEverything(ep("mac", "0.0.0.0/0"), am));
}

}  // namespace
}  // namespace zyt::diagnostics
