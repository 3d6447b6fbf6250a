// Gateways: validation, the mark pool, the system's default routes, the
// policy routing the real ip installs, and the editor's interface listing.
#include "objects/gateways.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "objects/routing_fixture.h"

namespace zyt::objects {
namespace {

GatewayDef gateway(std::string name, std::string iface, std::string hop, uint32_t mark = 0) {
  GatewayDef gw;
  gw.id = "gw_" + name;
  gw.name = std::move(name);
  gw.interface = std::move(iface);
  gw.next_hop_ip = std::move(hop);
  gw.fwmark = mark;
  gw.table_id = mark ? kFirstGatewayTable + (mark - kFirstGatewayMark) : 0;
  return gw;
}

TEST(Gateways, ValidationNamesTheFirstFault) {
  const std::string ifaceMsg =
      ": use 1 to 15 letters, digits or _.-:@+, not beginning with \"-\"";
  struct Case {
    GatewayDef gw;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {gateway("wan2", "eth0", "192.0.2.1"), ""},
      {gateway("wan_6", "eth0.10", "2001:db8::1"), ""},
      {gateway("wan2", "eth0", "::ffff:192.0.2.1"), ""},
      {gateway(" ", "", ""), "gateway name required"},
      {gateway("WAN2", "eth0", "192.0.2.1"), "name must match ^[a-z][a-z0-9_]{0,30}$"},
      {gateway(" wan2", "eth0", "192.0.2.1"), "name must match ^[a-z][a-z0-9_]{0,30}$"},
      {gateway(std::string(32, 'a'), "eth0", "192.0.2.1"),
       "name must match ^[a-z][a-z0-9_]{0,30}$"},
      {gateway("wan2", " \t", "192.0.2.1"), "interface required"},
      {gateway("wan2", "eth 0", "192.0.2.1"), "invalid interface name \"eth 0\"" + ifaceMsg},
      {gateway("wan2", "eth0\"", "192.0.2.1"), "invalid interface name \"eth0\\\"\"" + ifaceMsg},
      {gateway("wan2", "-v", "192.0.2.1"), "invalid interface name \"-v\"" + ifaceMsg},
      {gateway("wan2", "averyverylongname", "192.0.2.1"),
       "invalid interface name \"averyverylongname\"" + ifaceMsg},
      {gateway("wan2", "eth0", ""), "next_hop_ip is not a valid IP"},
      {gateway("wan2", "eth0", "192.0.2.256"), "next_hop_ip is not a valid IP"},
      {gateway("wan2", "eth0", "192.0.2.0/24"), "next_hop_ip is not a valid IP"},
      {gateway("wan2", "eth0", "fe80::1%eth0"), "next_hop_ip is not a valid IP"},
      {gateway("wan2", "eth0", " 192.0.2.1"), "next_hop_ip is not a valid IP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gw.name + "|" + c.gw.interface + "|" + c.gw.next_hop_ip);
    const Error err = validateGateway(c.gw);
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
  EXPECT_EQ(canonicalIP("::ffff:192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(canonicalIP("2001:DB8:0::1"), "2001:db8::1");
  EXPECT_EQ(canonicalIP("nope"), std::nullopt);
}

TEST(Gateways, TheLowestFreeMarkAndItsTable) {
  auto marks = [](std::vector<uint32_t> used) {
    std::vector<GatewayDef> gws;
    for (uint32_t m : used) gws.push_back(gateway("g", "eth0", "192.0.2.1", m));
    const GatewayAllocation a = allocFwmark(gws);
    return std::pair{a.fwmark, a.table_id};
  };
  EXPECT_EQ(marks({}), (std::pair<uint32_t, int64_t>{0x1000, 1000}));
  EXPECT_EQ(marks({0x1000, 0x1002}), (std::pair<uint32_t, int64_t>{0x1001, 1001}));
  EXPECT_EQ(marks({0x1001}), (std::pair<uint32_t, int64_t>{0x1000, 1000}));
  // A mark outside the pool (a hand-edited file) takes nothing from it.
  EXPECT_EQ(marks({5, 0x1000}), (std::pair<uint32_t, int64_t>{0x1001, 1001}));
  std::vector<uint32_t> all;
  for (uint32_t m = 0x1000; m < 0x1FFF; ++m) all.push_back(m);
  EXPECT_EQ(marks(all), (std::pair<uint32_t, int64_t>{0x1FFF, 5095}));
  all.push_back(0x1FFF);
  EXPECT_EQ(marks(all), (std::pair<uint32_t, int64_t>{0, 0}));
}

// The reply routing of a rule is as much the gateway's as its mark.
TEST(Gateways, RulesUsingAGatewayNameItInGatewayOrReplyTo) {
  json::Slice<firewall::FirewallRuleV2> rules(4);
  rules[0].id = "r1";
  rules[0].gateway = "wan2";
  rules[1].id = "r2";
  rules[1].reply_to = "wan2";
  rules[2].id = "r3";
  rules[2].gateway = "wan2";
  rules[2].reply_to = "wan2";
  rules[3].id = "r4";
  rules[3].gateway = "wan1";
  EXPECT_EQ(rulesUsingGateway(rules, "wan2"), (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_TRUE(rulesUsingGateway(rules, "Wan2").empty());
}

TEST(Gateways, DefaultRoutesBecomeSystemGateways) {
  const auto got = parseDefaultRoutes(
      "default via 192.0.2.1 dev eth0 proto dhcp metric 100\n"
      "default via 192.0.2.1 dev eth0 metric 200\n"  // the same pair: once
      "default via 192.0.2.9 dev eth0 metric 300\n"  // another hop: same id
      "default dev wg0 scope link\n"                 // no next hop
      "default via 198.51.100.1 dev eth1 dev eth2\n"  // the later one wins
      "default via 203.0.113.1 dev\n");              // a keyword without value
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(json::marshal(got[0]),
            R"({"id":"auto_eth0","name":"auto_eth0","interface":"eth0",)"
            R"("next_hop_ip":"192.0.2.1","fwmark":0,"table_id":0})");
  EXPECT_EQ(got[1].id, "auto_eth0");
  EXPECT_EQ(got[1].next_hop_ip, "192.0.2.9");
  EXPECT_EQ(got[2].interface, "eth2");
  EXPECT_TRUE(parseDefaultRoutes("").empty());
}

class GatewayRoutesTest : public test::RoutingNetns {};

TEST_F(GatewayRoutesTest, TablesAndPolicyRulesInBothFamilies) {
  const std::vector<GatewayDef> gws = {
      gateway("wan2", "v0", "192.0.2.1", 0x1000),
      gateway("wan6", "w0", "2001:db8:2::1", 0x1001),
      gateway("mapped", "w0", "::ffff:198.51.100.1", 0x100a),
  };
  // A second apply finds everything in place and leaves one rule per mark.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const Error err = applyGatewayRoutes(gws);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(test::routeLines("1000"), (std::vector<std::string>{"default via 192.0.2.1 dev v0"}));
    EXPECT_EQ(test::routeLines("1001", true),
              (std::vector<std::string>{"default via 2001:db8:2::1 dev w0"}));
    EXPECT_EQ(test::routeLines("1010"),
              (std::vector<std::string>{"default via 198.51.100.1 dev w0"}));
    EXPECT_EQ(test::markRules(), (std::vector<std::string>{"0x100a/0xffff lookup 1010",
                                                           "0x1000/0xffff lookup 1000"}));
    EXPECT_EQ(test::markRules(true), (std::vector<std::string>{"0x1001/0xffff lookup 1001"}));
  }
  // A changed next hop replaces the table's route.
  std::vector<GatewayDef> moved = gws;
  moved[0].next_hop_ip = "192.0.2.7";
  ASSERT_FALSE(applyGatewayRoutes(moved));
  EXPECT_EQ(test::routeLines("1000"), (std::vector<std::string>{"default via 192.0.2.7 dev v0"}));
}

// What a deleted gateway left goes at the next apply, in each family, and
// so does what a gateway left in the family its next hop moved out of;
// rules and tables outside the gateways' range stay.
TEST_F(GatewayRoutesTest, WhatDeletedGatewaysLeftIsRemoved) {
  const std::vector<GatewayDef> gws = {
      gateway("gone", "v0", "192.0.2.1", 0x1000),
      gateway("gone6", "w0", "2001:db8:2::1", 0x1001),
      gateway("kept", "w0", "198.51.100.1", 0x1002),
  };
  ASSERT_FALSE(applyGatewayRoutes(gws));
  test::mustIp({"route", "add", "default", "via", "192.0.2.1", "dev", "v0", "table", "100"});
  test::mustIp({"rule", "add", "fwmark", "0x2000", "lookup", "100"});
  test::mustIp({"rule", "add", "fwmark", "0x1005/0xffff", "lookup", "100"});

  std::vector<GatewayDef> left = {gws[2]};
  const Error err = applyGatewayRoutes(left);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(test::routeLines("1000").empty());
  EXPECT_TRUE(test::routeLines("1001", true).empty());
  EXPECT_EQ(test::routeLines("1002"), (std::vector<std::string>{"default via 198.51.100.1 dev w0"}));
  EXPECT_EQ(test::routeLines("100"), (std::vector<std::string>{"default via 192.0.2.1 dev v0"}));
  EXPECT_EQ(test::markRules(), (std::vector<std::string>{"0x1002/0xffff lookup 1002", "0x1005/0xffff lookup 100",
                                                         "0x2000 lookup 100"}));
  EXPECT_TRUE(test::markRules(true).empty());

  left[0].next_hop_ip = "2001:db8:2::1";
  ASSERT_FALSE(applyGatewayRoutes(left));
  EXPECT_TRUE(test::routeLines("1002").empty());
  EXPECT_EQ(test::routeLines("1002", true),
            (std::vector<std::string>{"default via 2001:db8:2::1 dev w0"}));
  EXPECT_EQ(test::markRules(), (std::vector<std::string>{"0x1005/0xffff lookup 100", "0x2000 lookup 100"}));
  EXPECT_EQ(test::markRules(true), (std::vector<std::string>{"0x1002/0xffff lookup 1002"}));
}

TEST_F(GatewayRoutesTest, AFailureStopsAtThatGateway) {
  const Error err = applyGatewayRoutes({
      gateway("first", "v0", "192.0.2.1", 0x1000),
      gateway("broken", "nosuch0", "192.0.2.1", 0x1001),
      gateway("later", "w0", "198.51.100.1", 0x1002),
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "gateway broken route: exit status 1: Cannot find device \"nosuch0\"\n");
  EXPECT_EQ(test::routeLines("1000"), (std::vector<std::string>{"default via 192.0.2.1 dev v0"}));
  EXPECT_TRUE(test::routeLines("1001").empty());
  EXPECT_TRUE(test::routeLines("1002").empty());
  EXPECT_EQ(test::markRules(), (std::vector<std::string>{"0x1000/0xffff lookup 1000"}));
}

TEST_F(GatewayRoutesTest, StoredRecordsThatFailTheirChecksReachNoIpCall) {
  struct Case {
    GatewayDef gw;
    std::string want;
  };
  GatewayDef wrongTable = gateway("t", "v0", "192.0.2.1", 0x1000);
  wrongTable.table_id = 254;  // the main table
  const Case cases[] = {
      {gateway("m", "v0", "192.0.2.1", 0x2000),
       "gateway m refused: fwmark 0x2000 is outside 0x1000-0x1fff"},
      {wrongTable, "gateway t refused: table 254 does not belong to fwmark 0x1000"},
      {gateway("i", "v0 table", "192.0.2.1", 0x1000),
       "gateway i refused: invalid interface name \"v0 table\": use 1 to 15 letters, digits or "
       "_.-:@+, not beginning with \"-\""},
      {gateway("h", "v0", "192.0.2.1 table 254", 0x1000),
       "gateway h refused: next_hop_ip is not a valid IP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const Error err = applyGatewayRoutes({c.gw});
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
  // Two gateways with one mark would share a table.
  const Error err = applyGatewayRoutes({gateway("a", "v0", "192.0.2.1", 0x1000),
                                        gateway("b", "w0", "198.51.100.1", 0x1000)});
  EXPECT_EQ(err ? err.message() : "",
            "gateway b refused: fwmark 0x1000 is already another gateway's");
  EXPECT_EQ(test::routeLines("1000"), (std::vector<std::string>{"default via 192.0.2.1 dev v0"}));
  EXPECT_EQ(test::markRules(), (std::vector<std::string>{"0x1000/0xffff lookup 1000"}));
}

TEST_F(GatewayRoutesTest, DetectionReadsTheLiveDefaultRoutes) {
  EXPECT_TRUE(detectSystemGateways().empty());
  test::mustIp({"route", "add", "default", "via", "192.0.2.1", "dev", "v0", "metric", "100"});
  test::mustIp({"route", "add", "default", "via", "198.51.100.1", "dev", "w0", "metric", "200"});
  test::mustIp({"-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "v0"});
  std::vector<std::string> got;
  for (const GatewayDef& gw : detectSystemGateways()) {
    got.push_back(gw.id + " " + gw.next_hop_ip + " " + gw.interface);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"auto_v0 192.0.2.1 v0", "auto_w0 198.51.100.1 w0"}));
}

TEST_F(GatewayRoutesTest, InterfaceListing) {
  test::mustIp({"link", "set", "w0", "down"});
  test::mustIp({"link", "add", "x0", "type", "veth", "peer", "name", "x1"});
  std::vector<IfaceInfo> list;
  ASSERT_FALSE(listInterfaces(list));
  std::map<std::string, std::string> byName;
  for (const IfaceInfo& i : list) byName[i.name] = json::marshal(i);
  ASSERT_EQ(byName.size(), 7u);
  EXPECT_EQ(list[0].name, "lo");
  EXPECT_EQ(byName["lo"],
            R"({"name":"lo","up":true,"addrs":["127.0.0.1","::1"],)"
            R"("networks":["127.0.0.1/8","::1/128"]})");
  EXPECT_EQ(byName["x0"], R"({"name":"x0","up":false,"addrs":null,"networks":null})");
  // The kernel drops the IPv6 addresses of a link that goes down.
  EXPECT_EQ(byName["w0"],
            R"({"name":"w0","up":false,"addrs":["198.51.100.2"],"networks":["198.51.100.2/24"]})");
  const auto v0 = std::find_if(list.begin(), list.end(), [](auto& i) { return i.name == "v0"; });
  ASSERT_NE(v0, list.end());
  EXPECT_TRUE(v0->up);
  ASSERT_GE(v0->addrs.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(v0->networks.begin(), v0->networks.begin() + 2),
            (std::vector<std::string>{"192.0.2.2/24", "2001:db8:1::2/64"}));
}

}  // namespace
}  // namespace zyt::objects
