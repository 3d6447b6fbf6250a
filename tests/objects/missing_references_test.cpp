// Rules naming objects the configuration lacks, found in every field that
// names one, and in the rules as last applied.
#include "objects/missing_references.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/applied_policy.h"
#include "platform/files.h"
#include "support/firewall_builders.h"
#include "support/temp_root.h"

namespace zyt::objects {
namespace {

using firewall::FirewallRuleV2;

std::vector<std::string> described(const std::vector<MissingReference>& refs) {
  std::vector<std::string> out;
  for (const MissingReference& m : refs) out.push_back(m.rule_id + " " + m.field + " " + m.name);
  return out;
}

firewall::FirewallConfigV2 withObjects() {
  firewall::FirewallConfigV2 cfg;
  cfg.aliases = {test::savedAlias("office", "network", {"10.0.0.0/8"})};
  cfg.zones = {test::zone("lan", {"eth1"})};
  Service web;
  web.name = "web";
  cfg.services = {web};
  ServiceGroup mail;
  mail.name = "mail";
  cfg.service_groups = {mail};
  GatewayDef wan1;
  wan1.name = "wan1";
  cfg.gateways = {wan1};
  Schedule hours;
  hours.id = "sch_1";
  cfg.schedules = {hours};
  return cfg;
}

TEST(MissingObjectReferences, EveryFieldThatNamesAnObject) {
  const firewall::FirewallConfigV2 cfg = withObjects();
  const FirewallRuleV2 known = test::enabledRule("known", [](FirewallRuleV2& r) {
    r.source = test::endpoint("alias", "office");
    r.destination_port = firewall::PortSpec{.kind = "alias", .name = "office"};
    r.source_zones = {"lan"};
    r.service = "web";
    r.service_group = "mail";
    r.gateway = r.reply_to = "wan1";
    r.schedule = "sch_1";
  });
  const FirewallRuleV2 gone = test::enabledRule("gone", [](FirewallRuleV2& r) {
    r.description = "d";
    r.source = test::endpoint("alias", "a1");
    r.destination = test::endpoint("alias", "a2");
    r.exclude_source = test::endpoint("alias", "a3");
    r.exclude_destination = test::endpoint("alias", "a4");
    r.source_port = firewall::PortSpec{.kind = "alias", .name = "p1"};
    r.destination_port = firewall::PortSpec{.kind = "alias", .name = "p2"};
    r.source_zones = {"lan", "z1"};
    r.destination_zones = {"z2"};
    r.service = "s1";
    r.service_group = "g1";
    r.gateway = "gw1";
    r.reply_to = "gw2";
    r.schedule = "sch_2";
  });
  const auto got = missingObjectReferences({known, gone}, cfg);
  EXPECT_EQ(described(got),
            (std::vector<std::string>{
                "gone source a1", "gone destination a2", "gone exclude_source a3",
                "gone exclude_destination a4", "gone source port p1", "gone destination port p2",
                "gone source zone z1", "gone destination zone z2", "gone service s1",
                "gone service group g1", "gone gateway gw1", "gone reply_to gw2",
                "gone schedule sch_2"}));
  EXPECT_EQ(got[0].description, "d");
}

// A restore leaves the record of the live policy as it was: its rules are
// what an object edit's quiet re-apply loads next.
TEST(MissingObjectReferences, TheRulesAsLastAppliedToo) {
  test::TempRoot root;
  firewall::FirewallConfigV2 cfg = withObjects();
  const FirewallRuleV2 saved =
      test::enabledRule("saved", [](FirewallRuleV2& r) { r.service = "s1"; });
  cfg.rules = {saved};
  EXPECT_EQ(described(savedOrAppliedMissingReferences(cfg)),
            std::vector<std::string>{"saved service s1"});

  firewall::AppliedPolicy rec;
  rec.rules = {saved, test::enabledRule("live", [](FirewallRuleV2& r) {
                 r.action = "block";
                 r.source = test::endpoint("alias", "old");
               })};
  ASSERT_FALSE(mkdirAll(root.path("/var/lib/zyt"), 0755));
  ASSERT_FALSE(firewall::writeAppliedPolicy(rec));
  EXPECT_EQ(described(savedOrAppliedMissingReferences(cfg)),
            (std::vector<std::string>{"saved service s1", "live source old"}));
}

}  // namespace
}  // namespace zyt::objects
