#include "diagnostics/render_refusals.h"

#include "firewall/compiler/chain_placement.h"

#include <gtest/gtest.h>

#include <optional>

#include "firewall/compiler/exclusions.h"
#include "diagnostics/never_match.h"
#include "firewall/compiler/render_report.h"
#include "support/firewall_builders.h"
#include "support/temp_root.h"

namespace zyt::diagnostics {
namespace {

using firewall::FirewallRuleV2;
using firewall::RuleRenderRefusal;
using test::endpoint;
using test::enabledRule;

std::string hairpinText(const std::string& i) {
  return "this rule resolves to iifname \"" + i + "\" together with oifname \"" + i +
         "\", so a packet would have to arrive on " + i + " and leave via " + i +
         " to match it. That happens when one side is scoped by a zone and the other by the "
         "Interfaces field or an \"Interface network\" endpoint on the same interface. Scope one "
         "side to a different zone or interface.";
}

std::string zoneText(const std::string& zone, const std::string& verb) {
  return "zone \"" + zone + "\" has no member interfaces, so no traffic can belong to it and "
         "this rule " + verb + ". It is not rendered at all: emitting it without the zone would "
         "apply it to EVERY interface instead of to " + zone +
         ". Assign the zone's interface in Firewall > Zones.";
}

class RenderRefusalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    firewall::renderReportResetForTest();
    root.write("/etc/zyt/interfaces.conf", "LAN_IF=eth1\nWAN_IF=eth0\n");
  }
  void TearDown() override { firewall::renderReportResetForTest(); }

  static firewall::FirewallConfigV2 config(std::vector<FirewallRuleV2> rules) {
    firewall::FirewallConfigV2 cfg;
    // lan is built in and filled from the roles; guest is the user's and empty.
    cfg.zones = {test::zone("lan", {}, true), test::zone("wan", {"eth0"}, true),
                 test::zone("guest", {})};
    objects::GatewayDef gw;
    gw.name = "wan1";
    gw.next_hop_ip = "192.0.2.1";
    gw.interface = "eth0";
    gw.fwmark = 0x1001;
    cfg.gateways = {gw};
    cfg.rules = std::move(rules);
    return cfg;
  }

  test::TempRoot root;
  test::FakeResolver resolver;
};

TEST_F(RenderRefusalsTest, OneRefusalPerRuleInCheckOrder) {
  // A hand-edited direction places a deny rule nowhere, zones or not.
  const FirewallRuleV2 nowhere = enabledRule("r1", [](FirewallRuleV2& r) {
    r.action = "block";
    r.direction = "sideways";
    r.source_zones = {"guest"};
  });
  struct Case {
    const char* name;
    FirewallRuleV2 rule;
    std::optional<RuleRenderRefusal> want;  // rule_id r1, description "d"
  };
  const Case cases[] = {
      {"disabled, whatever is wrong",
       enabledRule("r1",
                   [](FirewallRuleV2& r) {
                     r.enabled = false;
                     r.source_zones = {"guest"};
                   }),
       std::nullopt},
      {"no chain and an empty zone: direction", nowhere,
       RuleRenderRefusal{.field = "direction", .reason = ruleRendersNowhere(nowhere),
                         .severity = "critical"}},
      {"exclusion with no match in the rule's family",
       enabledRule("r1",
                   [](FirewallRuleV2& r) {
                     r.ip_version = "ipv4";
                     r.destination = endpoint("host", "10.0.0.1");
                     r.exclude_source = endpoint("host", "2001:db8::1");
                     r.source_zones = {"guest"};
                   }),
       RuleRenderRefusal{.field = "exclusion source", .severity = "warning"}},
      {"unknown source zone, empty destination zone: the missing zone first",
       enabledRule("r1",
                   [](FirewallRuleV2& r) {
                     r.source_zones = {"nowhere"};
                     r.destination_zones = {"guest"};
                   }),
       RuleRenderRefusal{.field = "source zone \"nowhere\"",
                         .reason = firewall::zoneMissingReason("nowhere"),
                         .severity = "warning"}},
      {"unknown destination zone of a block rule",
       enabledRule("r1",
                   [](FirewallRuleV2& r) {
                     r.action = "block";
                     r.destination_zones = {"office"};
                   }),
       RuleRenderRefusal{.field = "destination zone \"office\"",
                         .reason = firewall::zoneMissingReason("office"),
                         .severity = "critical"}},
      {"empty source zone of a block rule",
       enabledRule("r1",
                   [](FirewallRuleV2& r) {
                     r.action = "block";
                     r.source_zones = {"wan", "guest"};
                   }),
       RuleRenderRefusal{.field = "source zone \"guest\"",
                         .reason = zoneText("guest", "blocks nothing"),
                         .severity = "critical"}},
      {"built-in zone filled from its role",
       enabledRule("r1", [](FirewallRuleV2& r) { r.source_zones = {"lan"}; }), std::nullopt},
      {"block into input and forward, forward copy a hairpin",
       enabledRule("r1",
                   [](FirewallRuleV2& r) {
                     r.action = "block";
                     r.source_zones = {"lan"};
                     r.destination = endpoint("iface_network", "eth1");
                   }),
       RuleRenderRefusal{.field = "interface scope", .reason = hairpinText("eth1"),
                         .severity = "critical", .partial = true}},
      {"both directions in forward: one copy of two a hairpin",
       enabledRule("r1",
                   [](FirewallRuleV2& r) {
                     r.direction = "both";
                     r.interfaces = {"eth1"};
                     r.destination_zones = {"lan"};
                   }),
       RuleRenderRefusal{.field = "interface scope", .reason = hairpinText("eth1"),
                         .severity = "warning", .partial = true}},
      {"every copy a hairpin",
       enabledRule("r1",
                   [](FirewallRuleV2& r) {
                     r.interfaces = {"eth0"};
                     r.destination_zones = {"wan"};
                   }),
       RuleRenderRefusal{.field = "interface scope", .reason = hairpinText("eth0"),
                         .severity = "warning", .partial = false}},
      // Loaded, but its traffic leaves by the main table (policy_routing.h).
      {"a gateway that cannot take effect",
       enabledRule("r1",
                   [](FirewallRuleV2& r) {
                     r.source = endpoint("network", "10.0.0.0/24");
                     r.gateway = "wan1";
                     r.match_tag = "guest";
                   }),
       RuleRenderRefusal{.field = "gateway",
                         .reason = "this rule tests the tag \"guest\", which rules set only after "
                                   "the routing decision, so gateway \"wan1\" cannot route its "
                                   "traffic.",
                         .severity = "warning", .partial = true}},
      // A mark that cannot be written: the rule has no line at all.
      {"a gateway that does not exist",
       enabledRule("r1",
                   [](FirewallRuleV2& r) {
                     r.source = endpoint("network", "10.0.0.0/24");
                     r.gateway = "wan2";
                   }),
       RuleRenderRefusal{.field = "gateway",
                         .reason = "gateway names \"wan2\", which is not a configured gateway, so "
                                   "the rule is not rendered rather than rendered without its "
                                   "routing.",
                         .severity = "warning", .partial = false}},
      {"a block rule naming no shaper pipe",
       enabledRule("r1",
                   [](FirewallRuleV2& r) {
                     r.action = "block";
                     r.traffic_shaper_out = "bulk";
                   }),
       RuleRenderRefusal{.field = "traffic_shaper_out", .severity = "critical", .partial = false}},
      {"a source operating system the line cannot test",
       enabledRule("r1",
                   [](FirewallRuleV2& r) {
                     r.action = "block";
                     r.source_os = "amiga";
                   }),
       RuleRenderRefusal{.field = "source_os",
                         .reason = "source_os \"amiga\" is not linux, windows or bsd, so the "
                                   "rule is not rendered rather than matching every system.",
                         .severity = "critical"}},
      // No hairpin; but the "out" copy inverts the zone's side together with
      // the interfaces field, which has no one reading.
      {"inverted interfaces beside a zone of their side",
       enabledRule("r1",
                   [](FirewallRuleV2& r) {
                     r.direction = "both";
                     r.interfaces = {"eth1"};
                     r.destination_zones = {"lan"};
                     r.invert_interface = true;
                   }),
       RuleRenderRefusal{.field = "interface scope", .severity = "warning", .partial = true}},
      {"a zone and the interfaces field sharing no interface",
       enabledRule("r1",
                   [](FirewallRuleV2& r) {
                     r.action = "block";
                     r.source_zones = {"wan"};
                     r.interfaces = {"eth1"};
                   }),
       RuleRenderRefusal{.field = "interface scope",
                         .reason = "the source zones (eth0) and the interfaces field (eth1) share "
                                   "no interface, so no packet can match both, so the rule is not "
                                   "rendered where they meet.",
                         .severity = "critical", .partial = false}},
      {"a block of the firewall's own traffic with a MAC exclusion",
       enabledRule("r1",
                   [](FirewallRuleV2& r) {
                     r.action = "block";
                     r.direction = "out";
                     r.protocol = "tcp";
                     r.destination_port = test::single(9000);
                     r.exclude_source = endpoint("mac", "02:00:00:00:00:01");
                   }),
       RuleRenderRefusal{.field = "MAC address", .severity = "critical", .partial = true}},
      {"a zone meeting the interfaces field",
       enabledRule("r1",
                   [](FirewallRuleV2& r) {
                     r.source_zones = {"wan"};
                     r.interfaces = {"eth0", "eth1"};
                   }),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirewallRuleV2 rule = c.rule;
    rule.description = "d";
    const firewall::FirewallConfigV2 cfg = config({rule});
    const std::vector<RuleRenderRefusal> got = detectRenderRefusals(cfg, resolver);
    if (!c.want) {
      EXPECT_TRUE(got.empty()) << got[0].field;
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rule_id, "r1");
    EXPECT_EQ(got[0].description, "d");
    EXPECT_EQ(got[0].field, c.want->field);
    if (!c.want->reason.empty()) {
      EXPECT_EQ(got[0].reason, c.want->reason);
    }
    EXPECT_FALSE(got[0].reason.empty());
    EXPECT_EQ(got[0].state, "not_loaded");
    EXPECT_EQ(got[0].severity, c.want->severity);
    EXPECT_EQ(got[0].partial, c.want->partial);
    EXPECT_TRUE(cfg.zones[0].interfaces.empty()) << "the caller's zones were filled";
  }
}

// A stored NAT rule the table cannot write is listed as the render leaves
// it out, and a translation left out is critical whatever its kind.
TEST_F(RenderRefusalsTest, NATRulesLeftOutAreCritical) {
  firewall::FirewallConfigV2 cfg = config({});
  for (objects::NATRule r : test::natRulesOfEveryKind()) {
    r.description = "d " + r.kind;
    cfg.nat.push_back(r);  // written as they stand
    r.id += "_alias";
    (r.kind == "snat" ? r.source : r.destination) = endpoint("alias", "pub3");
    cfg.nat.push_back(r);
    r.id += "_off";
    r.enabled = false;
    cfg.nat.push_back(r);
  }
  const std::vector<RuleRenderRefusal> got = detectRenderRefusals(cfg, resolver);
  std::vector<std::string> ids;
  for (const RuleRenderRefusal& r : got) {
    ids.push_back(r.rule_id);
    EXPECT_EQ(r.severity, "critical") << r.rule_id;
    EXPECT_EQ(r.field, "nat rule") << r.rule_id;
    EXPECT_EQ(r.state, "not_loaded") << r.rule_id;
    EXPECT_TRUE(r.description.starts_with("d ")) << r.rule_id;
    EXPECT_NE(r.reason.find("kind \"alias\" cannot be written in the NAT table"),
              std::string::npos)
        << r.reason;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"nat_snat_alias", "nat_dnat_alias",
                                           "nat_one_to_one_alias", "nat_hairpin_alias"}));
}

TEST_F(RenderRefusalsTest, ExclusionReasonIsTheCompilersOwn) {
  const FirewallRuleV2 rule = enabledRule("r1", [](FirewallRuleV2& r) {
    r.ip_version = "ipv4";
    r.exclude_destination = endpoint("host", "2001:db8::1");
  });
  const firewall::ExclusionRefusal want =
      firewall::ruleExclusionRefusal(rule, {"ip"}, {}, resolver);
  ASSERT_TRUE(want);
  const std::vector<RuleRenderRefusal> got = detectRenderRefusals(config({rule}), resolver);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].field, "exclusion destination");
  EXPECT_EQ(got[0].reason, want.reason);
}

TEST_F(RenderRefusalsTest, MergedWithTheLastRenderAndTheAdvisories) {
  // "detected" is refused here and in the last render's report; "reported"
  // only in the report; "advised" and "both" have the local-destination
  // advisory, "both" is also in the report.
  auto localDest = [](std::string id) {
    return enabledRule(std::move(id), [](FirewallRuleV2& r) {
      r.destination = endpoint("iface_address", "eth1");
      r.destination_zones = {"wan"};
    });
  };
  const firewall::FirewallConfigV2 cfg = config({
      enabledRule("detected", [](FirewallRuleV2& r) { r.source_zones = {"guest"}; }),
      enabledRule("reported"),
      localDest("advised"),
      localDest("both"),
  });
  firewall::RefusalRecords last;
  for (const char* id : {"detected", "reported", "both"}) {
    last[id] = {.field = "schedule", .reason = "from the last render", .chains = {"input"}};
  }
  firewall::publishRenderReport(last);

  const std::vector<RuleRenderRefusal> got = allRenderRefusals(cfg, resolver);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].rule_id, "detected");
  EXPECT_EQ(got[0].field, "source zone \"guest\"");
  EXPECT_EQ(got[1].rule_id, "reported");
  EXPECT_EQ(got[1].reason, "from the last render");
  EXPECT_EQ(got[1].state, "not_loaded");
  EXPECT_EQ(got[2].rule_id, "both");
  EXPECT_EQ(got[2].field, "schedule");
  EXPECT_EQ(got[3].rule_id, "advised");
  EXPECT_EQ(got[3].state, "rendered");
  EXPECT_EQ(got[3].severity, "advisory");
}

TEST(ClassifyRenderRefusals, LoadStatesAndTheSplit) {
  auto entry = [](std::string id, std::string state, bool partial = false) {
    return RuleRenderRefusal{.rule_id = std::move(id), .state = std::move(state),
                             .partial = partial};
  };
  const std::vector<RuleRenderRefusal> in = {
      entry("live", "not_loaded"),      entry("gone", "not_loaded"),
      entry("hairpin", "not_loaded", true), entry("advice", "rendered"),
      entry("live_partial", "not_loaded", true), entry("stale", "pending_apply"),
  };
  const auto [refusals, advisories] =
      splitMatchAdvisories(classifyRenderRefusals(in, {"live", "live_partial", "advice"}));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : refusals) got.emplace_back(r.rule_id, r.state);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"live", "pending_apply"},
                     {"gone", "not_loaded"},
                     {"hairpin", "partial"},
                     {"live_partial", "partial"},
                     {"stale", "not_loaded"},
                 }));
  ASSERT_EQ(advisories.size(), 1u);
  EXPECT_EQ(advisories[0].rule_id, "advice");
  EXPECT_EQ(advisories[0].state, "rendered");

  const auto [none, noAdvice] = splitMatchAdvisories({});
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(noAdvice.empty());
}

}  // namespace
}  // namespace zyt::diagnostics
