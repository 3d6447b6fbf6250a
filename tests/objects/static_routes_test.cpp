// Static routes: validation with its stored forms, and the main table the
// real ip fills and empties.
#include "objects/static_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "objects/routing_fixture.h"

namespace zyt::objects {
namespace {

StaticRoute route(std::string dst, std::string gw, std::string iface = "", bool on = true) {
  StaticRoute r;
  r.id = "route_" + dst;
  r.enabled = on;
  r.destination = std::move(dst);
  r.gateway = std::move(gw);
  r.interface = std::move(iface);
  return r;
}

TEST(StaticRoutes, ValidationStoresTheNetworkForm) {
  const std::string family =
      "gateway and destination must be the same IP family (both IPv4 or both IPv6)";
  const std::string defaults =
      "default routes (0.0.0.0/0, ::/0) are managed under Gateways, not here";
  struct Case {
    StaticRoute in;
    std::string want;  // error, or "destination gateway interface" as stored
  };
  const Case cases[] = {
      {route(" 192.168.50.7/24\t", " 10.0.0.1 ", " eth1 "), "192.168.50.0/24 10.0.0.1 eth1"},
      {route("2001:DB8:0:0:1:ff::/80", "fe80::1", "eth1"), "2001:db8:0:0:1::/80 fe80::1 eth1"},
      {route("10.1.2.3/32", "::ffff:10.0.0.1"), "10.1.2.3/32 10.0.0.1 "},
      // A mapped network is the IPv4 network it stands for.
      {route("::ffff:192.168.7.0/120", "192.168.1.1"), "192.168.7.0/24 192.168.1.1 "},
      {route("  ", "10.0.0.1"), "destination is required (e.g. 192.168.50.0/24)"},
      {route(" 192.168.50.0 ", "10.0.0.1"),
       "destination must be a CIDR like 192.168.50.0/24: invalid CIDR address: 192.168.50.0"},
      {route("192.168.50.0/33", "10.0.0.1"),
       "destination must be a CIDR like 192.168.50.0/24: invalid CIDR address: 192.168.50.0/33"},
      {route("10.0.0.0/0", "10.0.0.1"), defaults},
      {route("::/0", "::1"), defaults},
      {route("::ffff:0.0.0.0/96", "10.0.0.1"), defaults},
      {route("10.1.0.0/16", ""), "gateway (next-hop IP) is required"},
      {route("10.1.0.0/16", "10.0.0.1 dev eth0"), "gateway must be a valid IP address"},
      {route("10.1.0.0/16", "fe80::1"), family},
      {route("2001:db8::/32", "10.0.0.1"), family},
      {route("10.1.0.0/16", "10.0.0.1", "eth1 table"),
       "invalid interface name \"eth1 table\": use 1 to 15 letters, digits or _.-:@+, not "
       "beginning with \"-\""},
      {route("10.1.0.0/16", "10.0.0.1", "-4"),
       "invalid interface name \"-4\": use 1 to 15 letters, digits or _.-:@+, not beginning "
       "with \"-\""},
  };
  for (const Case& c : cases) {
    StaticRoute r = c.in;
    SCOPED_TRACE(r.destination + "|" + r.gateway);
    const Error err = validateStaticRoute(r);
    EXPECT_EQ(err ? err.message() : r.destination + " " + r.gateway + " " + r.interface, c.want);
  }
}

class StaticRoutesTest : public test::RoutingNetns {};

TEST_F(StaticRoutesTest, EnabledRoutesInstalledDisabledOnesTakenOut) {
  const std::vector<std::string> none;
  test::mustIp({"route", "add", "10.9.0.0/16", "via", "192.0.2.1"});
  // Unlisted: one of the service's own routes (its protocol), which goes,
  // and one of someone else, which stays.
  test::mustIp({"route", "add", "10.8.0.0/16", "via", "192.0.2.1", "proto", "240"});
  test::mustIp({"-6", "route", "add", "2001:db8:8::/48", "via", "2001:db8:1::1", "proto", "240"});
  test::mustIp({"route", "add", "10.10.0.0/16", "via", "192.0.2.1"});
  const std::vector<StaticRoute> routes = {
      route("10.1.0.0/16", "192.0.2.1"),
      route("10.2.0.0/16", "198.51.100.1", "w0"),
      route("2001:db8:9::/48", "2001:db8:1::1", "v0"),
      route("10.9.0.0/16", "192.0.2.1", "", false),
  };
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const Error err = applyStaticRoutes(routes);
    ASSERT_FALSE(err) << err.message();
    const auto main = test::routeLines("main");
    EXPECT_EQ(std::count(main.begin(), main.end(), "10.1.0.0/16 via 192.0.2.1 dev v0"), 1);
    EXPECT_EQ(std::count(main.begin(), main.end(), "10.2.0.0/16 via 198.51.100.1 dev w0"), 1);
    EXPECT_EQ(std::count(main.begin(), main.end(), "10.9.0.0/16 via 192.0.2.1 dev v0"), 0);
    EXPECT_EQ(std::count(main.begin(), main.end(), "10.8.0.0/16 via 192.0.2.1 dev v0"), 0);
    EXPECT_EQ(std::count(main.begin(), main.end(), "10.10.0.0/16 via 192.0.2.1 dev v0"), 1);
    const auto main6 = test::routeLines("main", true);
    EXPECT_EQ(std::count(main6.begin(), main6.end(), "2001:db8:9::/48 via 2001:db8:1::1 dev v0"),
              1);
    EXPECT_EQ(std::count(main6.begin(), main6.end(), "2001:db8:8::/48 via 2001:db8:1::1 dev v0"),
              0);
  }
  EXPECT_FALSE(delStaticRoute(routes[1]));
  EXPECT_FALSE(delStaticRoute(routes[1]));  // already gone: nothing to say
  const auto main = test::routeLines("main");
  EXPECT_EQ(std::count(main.begin(), main.end(), "10.2.0.0/16 via 198.51.100.1 dev w0"), 0);
  EXPECT_EQ(std::count(main.begin(), main.end(), "10.1.0.0/16 via 192.0.2.1 dev v0"), 1);
}

TEST_F(StaticRoutesTest, FailuresDoNotStopTheOthersAndEachIsReported) {
  StaticRoute edited = route("10.4.0.7/16", "192.0.2.1");  // host bits: not as stored
  const Error err = applyStaticRoutes({
      route("10.3.0.0/16", "203.0.113.1"),  // no route to the next hop
      edited,
      route("10.5.0.0/16", "192.0.2.1", "nosuch0"),
      route("10.6.0.0/16", "192.0.2.1"),
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "route 10.3.0.0/16 via 203.0.113.1: exit status 2: Error: Nexthop has invalid "
            "gateway.; route 10.4.0.7/16 via 192.0.2.1: refused: destination \"10.4.0.7/16\" is "
            "not a network in canonical form; route 10.5.0.0/16 via 192.0.2.1: exit status 1: "
            "Cannot find device \"nosuch0\"");
  const auto main = test::routeLines("main");
  EXPECT_EQ(std::count(main.begin(), main.end(), "10.6.0.0/16 via 192.0.2.1 dev v0"), 1);
  for (const std::string& line : main) EXPECT_EQ(line.find("10.4.0."), std::string::npos);
  EXPECT_EQ(applyStaticRoutes({edited}).message(),
            "route 10.4.0.7/16 via 192.0.2.1: refused: destination \"10.4.0.7/16\" is not a "
            "network in canonical form");
  EXPECT_EQ(applyStaticRoutes({route("10.7.0.0/16", "::ffff:192.0.2.1")}).message(),
            "route 10.7.0.0/16 via ::ffff:192.0.2.1: refused: gateway \"::ffff:192.0.2.1\" is "
            "not an address in canonical form");
  EXPECT_EQ(applyStaticRoutes({route("0.0.0.0/0", "192.0.2.1")}).message(),
            "route 0.0.0.0/0 via 192.0.2.1: refused: a default route");
  const auto after = test::routeLines("main");
  EXPECT_EQ(std::count(after.begin(), after.end(), "default via 192.0.2.1 dev v0"), 0);
}

}  // namespace
}  // namespace zyt::objects
