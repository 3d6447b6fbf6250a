#include "diagnostics/never_match.h"

#include <gtest/gtest.h>

#include <functional>

#include "diagnostics/transit_advisories.h"

#include "support/firewall_builders.h"

namespace zyt::diagnostics {
namespace {

using firewall::Endpoint;
using firewall::FirewallRuleV2;
using Strings = std::vector<std::string>;

Endpoint ep(std::string kind, std::string arg = "") {
  return test::endpoint(std::move(kind), std::move(arg));
}

FirewallRuleV2 baseRule() { return test::enabledRule("r1"); }

objects::ZoneMap zones() {
  objects::ZoneMap m;
  auto add = [&](std::string name, Strings ifaces) {
    objects::Zone z;
    z.name = name;
    z.interfaces = json::Slice<std::string>(std::move(ifaces));
    m[name] = z;
  };
  add("wan", {"eth0"});
  add("lan", {"eth1"});
  add("dmz", {"eth2"});
  add("guest", {"eth3"});
  add("empty", {});
  return m;
}

const std::string kLocalSourceDmz =
    "this rule can never match: source \"Interface address (eth1)\" is the firewall's own "
    "address on eth1, so such traffic leaves via eth1 — but destination zone dmz does not "
    "include eth1. Either clear the destination zone, or pick a destination zone containing "
    "eth1.";
const std::string kLocalSourceDmzGuest =
    "this rule can never match: source \"Interface address (eth1)\" is the firewall's own "
    "address on eth1, so such traffic leaves via eth1 — but destination zone dmz+guest does not "
    "include eth1. Either clear the destination zone, or pick a destination zone containing "
    "eth1.";
const std::string kLocalDestWan =
    "this rule can never match: destination \"Interface address (eth1)\" is the firewall's own "
    "address on eth1, so such traffic arrives on eth1 — but source zone wan does not include "
    "eth1. Either clear the source zone, or pick a source zone containing eth1.";
const std::string kMacDest =
    "destination: a MAC address cannot be a destination — the destination MAC of forwarded "
    "traffic is the next hop's, not the target host's. Match the host by IP address instead, "
    "and use a MAC only as a source";
const std::string kMacExcludeDest =
    "exclude destination: a MAC address cannot be a destination — the destination MAC of "
    "forwarded traffic is the next hop's, not the target host's. Match the host by IP address "
    "instead, and use a MAC only as a source";
const std::string kMacNowhere =
    "this rule can never match: a MAC address is read from the link-layer header, which does "
    "not exist for traffic the firewall originates, so a MAC rule cannot apply in the outbound "
    "direction. Set Direction to \"in\" or \"both\", or match the host by IP address instead.";
const std::string kNowhere =
    "this rule can never match: nothing it is scoped to exists in any chain the firewall "
    "evaluates, so it would not be rendered at all.";

TEST(ImpossibleRuleReason, Cases) {
  struct Case {
    std::string name;
    std::function<void(FirewallRuleV2&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"any to any can match", [](FirewallRuleV2&) {}, ""},
      {"local source, zone without its interface",
       [](FirewallRuleV2& r) {
         r.source = ep("iface_address", "eth1");
         r.destination_zones = {"dmz"};
       },
       kLocalSourceDmz},
      {"local source, one zone holds it",
       [](FirewallRuleV2& r) {
         r.source = ep("iface_address", "eth1");
         r.destination_zones = {"dmz", "lan"};
       },
       ""},
      {"local source, unknown zone",
       [](FirewallRuleV2& r) {
         r.source = ep("iface_address", "eth1");
         r.destination_zones = {"nosuch"};
       },
       ""},
      {"local source, zone without interfaces",
       [](FirewallRuleV2& r) {
         r.source = ep("iface_address", "eth1");
         r.destination_zones = {"empty"};
       },
       ""},
      {"local source without interface",
       [](FirewallRuleV2& r) {
         r.source = ep("iface_address", "");
         r.destination_zones = {"dmz"};
       },
       ""},
      {"this_firewall source is not pinned",
       [](FirewallRuleV2& r) {
         r.source = ep("this_firewall");
         r.destination_zones = {"dmz"};
       },
       ""},
      {"loopback source is not pinned",
       [](FirewallRuleV2& r) {
         r.source = ep("loopback");
         r.destination_zones = {"dmz"};
       },
       ""},
      {"zone list joined in rule order",
       [](FirewallRuleV2& r) {
         r.source = ep("iface_address", "eth1");
         r.destination_zones = {"dmz", "guest"};
       },
       kLocalSourceDmzGuest},
      {"local destination, source zone without its interface",
       [](FirewallRuleV2& r) {
         r.destination = ep("iface_address", "eth1");
         r.source_zones = {"wan"};
       },
       kLocalDestWan},
      {"local destination, source zone holds it",
       [](FirewallRuleV2& r) {
         r.destination = ep("iface_address", "eth1");
         r.source_zones = {"wan", "lan"};
       },
       ""},
      {"this_firewall destination is not pinned",
       [](FirewallRuleV2& r) {
         r.destination = ep("this_firewall");
         r.source_zones = {"wan"};
       },
       ""},
      {"MAC destination on a placed rule",
       [](FirewallRuleV2& r) { r.destination = ep("mac", "aa:bb:cc:dd:ee:ff"); }, kMacDest},
      {"MAC destination exclusion",
       [](FirewallRuleV2& r) {
         r.destination = ep("host", "192.0.2.1");
         r.exclude_destination = ep("mac", "aa:bb:cc:dd:ee:ff");
       },
       kMacExcludeDest},
      {"MAC source exclusion is fine",
       [](FirewallRuleV2& r) { r.exclude_source = ep("mac", "aa:bb:cc:dd:ee:ff"); }, ""},
      {"MAC source, outbound only: no chain",
       [](FirewallRuleV2& r) {
         r.direction = "out";
         r.source = ep("mac", "aa:bb:cc:dd:ee:ff");
       },
       kMacNowhere},
      {"MAC destination, outbound only: no chain comes first",
       [](FirewallRuleV2& r) {
         r.direction = "out";
         r.destination = ep("mac", "aa:bb:cc:dd:ee:ff");
       },
       kMacNowhere},
      {"a direction no chain takes", [](FirewallRuleV2& r) { r.direction = "sideways"; },
       kNowhere},
      {"local source check comes before the MAC check",
       [](FirewallRuleV2& r) {
         r.source = ep("iface_address", "eth1");
         r.destination_zones = {"dmz"};
         r.destination = ep("mac", "aa:bb:cc:dd:ee:ff");
       },
       kLocalSourceDmz},
  };
  const objects::ZoneMap z = zones();
  for (const Case& c : cases) {
    FirewallRuleV2 r = baseRule();
    c.edit(r);
    EXPECT_EQ(impossibleRuleReason(r, z), c.want) << c.name;
  }
}

TEST(ImpossibleRuleReason, LocalDestinationInTransitIsTheAdvisoryReason) {
  FirewallRuleV2 r = baseRule();
  r.destination = ep("iface_address", "eth1");
  r.destination_zones = {"wan"};
  const objects::ZoneMap z = zones();
  const auto adv = localDestTransitAdvisory(r, z);
  ASSERT_TRUE(adv.has_value());
  EXPECT_EQ(impossibleRuleReason(r, z), adv->reason);

  // The zone-membership text of the source side wins when both apply.
  r.source_zones = {"wan"};
  EXPECT_EQ(impossibleRuleReason(r, z), kLocalDestWan);
}

TEST(RuleRendersNowhere, EmptyWhenPlaced) {
  FirewallRuleV2 r = baseRule();
  EXPECT_EQ(ruleRendersNowhere(r), "");
  r.direction = "sideways";
  EXPECT_EQ(ruleRendersNowhere(r), kNowhere);
}

TEST(ZonesContainIface, Cases) {
  struct Case {
    Strings names;
    std::string iface;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, "eth1", false},
      {{"dmz"}, "eth1", false},
      {{"dmz", "guest"}, "eth1", false},
      {{"dmz", "lan"}, "eth1", true},
      {{"nosuch"}, "eth1", true},
      {{"dmz", "empty"}, "eth1", true},
      {{"lan"}, "ETH1", false},  // names compare exactly
      {{"lan"}, "eth", false},
  };
  const objects::ZoneMap z = zones();
  for (const Case& c : cases) {
    EXPECT_EQ(zonesContainIface(c.names, z, c.iface), c.want)
        << testing::PrintToString(c.names) << " " << c.iface;
  }
}

TEST(RuleChangedFrom, Cases) {
  FirewallRuleV2 saved = baseRule();
  saved.source = ep("network", "10.0.0.0/8");
  saved.source_zones = {"lan", "dmz"};
  saved.interfaces = {"eth1", "eth2"};
  const std::map<std::string, FirewallRuleV2> byId = {{saved.id, saved}};

  struct Case {
    std::string name;
    std::function<void(FirewallRuleV2&)> edit;
    bool want;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](FirewallRuleV2&) {}, false},
      {"new id", [](FirewallRuleV2& r) { r.id = "r2"; }, true},
      {"action, position, description, direction",
       [](FirewallRuleV2& r) {
         r.action = "block";
         r.position = 9;
         r.description = "x";
         r.direction = "out";
       },
       false},
      {"protocol, exclusions, invert flags",
       [](FirewallRuleV2& r) {
         r.protocol = "tcp";
         r.exclude_destination = ep("host", "192.0.2.1");
         r.invert_source = true;
       },
       false},
      {"interfaces reordered", [](FirewallRuleV2& r) { r.interfaces = {"eth2", "eth1"}; }, false},
      {"source zones reordered", [](FirewallRuleV2& r) { r.source_zones = {"dmz", "lan"}; },
       false},
      {"duplicate zone added",
       [](FirewallRuleV2& r) { r.source_zones = {"lan", "dmz", "lan"}; }, true},
      {"destination zone added", [](FirewallRuleV2& r) { r.destination_zones = {"wan"}; }, true},
      {"interface removed", [](FirewallRuleV2& r) { r.interfaces = {"eth1"}; }, true},
      {"source value", [](FirewallRuleV2& r) { r.source.value = "10.0.0.0/9"; }, true},
      {"source iface", [](FirewallRuleV2& r) { r.source.iface = "eth1"; }, true},
      {"destination name", [](FirewallRuleV2& r) { r.destination.name = "x"; }, true},
      {"destination kind", [](FirewallRuleV2& r) { r.destination.kind = ""; }, true},
      {"disabled", [](FirewallRuleV2& r) { r.enabled = false; }, false},
  };
  for (const Case& c : cases) {
    FirewallRuleV2 r = saved;
    c.edit(r);
    EXPECT_EQ(ruleChangedFrom(byId, r), c.want) << c.name;
  }

  // Enabling a disabled rule counts; keeping it disabled does not.
  FirewallRuleV2 off = saved;
  off.enabled = false;
  const std::map<std::string, FirewallRuleV2> offById = {{off.id, off}};
  EXPECT_TRUE(ruleChangedFrom(offById, saved));
  EXPECT_FALSE(ruleChangedFrom(offById, off));
  EXPECT_TRUE(ruleChangedFrom({}, saved));
}

}  // namespace
}  // namespace zyt::diagnostics
