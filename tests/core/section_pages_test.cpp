// The pages of a section that cannot be read answer 500 with the reason,
// never the defaults: an empty firewall or a VPN at its defaults while the
// kernel and the daemons hold what is stored. A page of one section reads
// only that section, so the other section's damage leaves it alone; a page
// built from both stops at either.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/api_call.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt {
namespace {

constexpr const char* kConfig = "/etc/zyt/config.json";

// A readable file holding one object of each kind the item pages look up.
constexpr const char* kFirewall =
    R"("firewall":{"version":2,"rules":[],"zones":[{"id":"zone_x","name":"x"}],)"
    R"("aliases":[{"id":"a1","name":"a1","type":"host","entries":["192.0.2.1"]}],)"
    R"("nat":[{"id":"n1","kind":"snat","enabled":true}],)"
    R"("static_routes":[{"id":"route_1","destination":"198.51.100.0/24"}]})";
constexpr const char* kVpn = R"("vpn":{"wireguard":{"listen_port":51820}})";

const std::vector<std::string> kFirewallPages = {
    "/api/firewall/rules",          "/api/firewall/zones",
    "/api/firewall/zones/zone_x",   "/api/firewall/aliases",
    "/api/firewall/aliases/a1",     "/api/firewall/services",
    "/api/firewall/schedules",
    "/api/firewall/rule-groups",    "/api/firewall/gateways",
    "/api/firewall/gateway-groups", "/api/firewall/static-routes",
    "/api/firewall/static-routes/route_1", "/api/firewall/nat",
    "/api/firewall/nat/n1",         "/api/firewall/dns-security",
    "/api/firewall/dos",            "/api/firewall/inspection",
    "/api/firewall/ssl-inspect",    "/api/firewall/sni-ja3",
    "/api/firewall/threat-intel",   "/api/firewall/ips/engine",
    "/api/firewall/ips/custom-rules", "/api/firewall/ips/status",
    "/api/firewall/stats",          "/api/firewall/diff",
    "/api/firewall/ops-dashboard",
};
const std::vector<std::string> kVpnPages = {
    "/api/vpn/wireguard",          "/api/vpn/wireguard/peers",
    "/api/vpn/openvpn",            "/api/vpn/openvpn/pki",
    "/api/vpn/openvpn/clients",    "/api/vpn/openvpn/server.conf",
    "/api/vpn/openvpn/clients/profile?id=c1",
};
// The tunnels' status pages show their firewall rules too: either damage stops them.
const std::vector<std::string> kBothPages = {
    "/api/vpn/wireguard/status",
    "/api/vpn/openvpn/status",
};

TEST(SectionPages, AnUnreadableSectionAnswers500OnEveryPage) {
  test::TempRoot root;
  test::StandIns bin;
  for (const char* tool : {"systemctl", "journalctl", "wg", "openvpn", "nft"}) bin.add(tool, "", 1);
  bin.prependToPath();
  const test::SignedInCaller api;

  const std::string fw = std::string(kFirewall);
  const std::string vpn = std::string(kVpn);
  const struct {
    const char* name;
    std::string file;
    std::string reason;  // in every failing page's error
    bool firewallFails, vpnFails;
  } cases[] = {
      {"a mistyped dos", R"({"firewall":{"dos":{"enabled":"yes"}},)" + vpn + "}",
       "the stored firewall section could not be read", true, false},
      {"a mistyped nat rule", R"({"firewall":{"nat":[{"id":"n1","kind":7}]},)" + vpn + "}",
       "the stored firewall section could not be read", true, false},
      {"zones that are no list", R"({"firewall":{"zones":{"lan":[]}},)" + vpn + "}",
       "the stored firewall section could not be read", true, false},
      {"a mistyped vpn", "{" + fw + R"(,"vpn":{"wireguard":{"listen_port":"x"}}})",
       "listen_port", false, true},
      {"openvpn clients that are no list",
       "{" + fw + R"(,"vpn":{"openvpn":{"clients":{"c1":{}}}}})", "vpn", false, true},
      {"a cut file", "{" + fw + "," + vpn.substr(0, vpn.size() / 2), "unexpected end of JSON input", true,
       true},
      {"no file", "", "/etc/zyt/config.json", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file.empty()) {
      std::filesystem::remove(root.path(kConfig));
    } else {
      root.write(kConfig, c.file);
    }
    for (const auto& [pages, fails] : {std::pair{&kFirewallPages, c.firewallFails},
                                       std::pair{&kVpnPages, c.vpnFails},
                                       std::pair{&kBothPages, c.firewallFails || c.vpnFails}}) {
      for (const std::string& page : *pages) {
        const test::Response res = api.call("GET", page);
        if (fails) {
          EXPECT_EQ(res.status, 500) << page << ": " << res.body;
          EXPECT_NE(res.body.find(c.reason), std::string::npos) << page << ": " << res.body;
        } else {
          EXPECT_EQ(res.body.find("be read"), std::string::npos) << page << ": " << res.body;
        }
      }
    }
    if (c.file.empty()) {
      EXPECT_FALSE(root.exists(kConfig)) << "a page creates nothing";
    } else {
      EXPECT_EQ(root.read(kConfig), c.file) << "a page writes nothing";
    }
  }
}

// A save to a section that cannot be read is refused the same way: the
// file is left as it was, never replaced by the defaults with the body on top.
TEST(SectionPages, ASaveToAnUnreadableSectionAnswers500AndWritesNothing) {
  test::TempRoot root;
  test::StandIns bin;
  for (const char* tool : {"systemctl", "nft", "squid", "unbound-control"}) bin.add(tool, "", 1);
  bin.prependToPath();
  const test::SignedInCaller api;
  const std::string file = R"({"firewall":{"dos":{"enabled":"yes"}}})";
  root.write(kConfig, file);
  const struct {
    const char* page;
    const char* body;
  } saves[] = {
      {"/api/firewall/threat-intel", R"({"enabled":true})"},
      {"/api/firewall/sni-ja3", R"({"enabled":true})"},
      {"/api/firewall/dos", R"({"enabled":true})"},
      {"/api/firewall/ssl-inspect", R"({"enabled":false})"},
      {"/api/firewall/dns-security", R"({"block_doh":true})"},
  };
  for (const auto& save : saves) {
    const test::Response res = api.call("PUT", save.page, save.body);
    EXPECT_EQ(res.status, 500) << save.page << ": " << res.body;
    EXPECT_NE(res.body.find("the stored firewall section could not be read"), std::string::npos)
        << save.page << ": " << res.body;
    EXPECT_EQ(root.read(kConfig), file) << save.page;
  }
}

}  // namespace
}  // namespace zyt
