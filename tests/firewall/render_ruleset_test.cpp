#include "firewall/render_ruleset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appliance/interface_roles.h"
#include "appliance/lan_networks.h"
#include "firewall/render_report.h"
#include "firewall/vpn_hooks.h"
#include "platform/gotext.h"
#include "platform/process.h"
#include "support/netns.h"
#include "support/temp_root.h"

namespace zyt::firewall {
namespace {

using Strings = std::vector<std::string>;

// Knows no interface addresses at all.
class NoAddrs : public IfaceResolver {
 public:
  Strings IfaceAddrs(std::string_view, std::string_view) const override { return {}; }
  Strings IfaceNetworks(std::string_view, std::string_view) const override { return {}; }
  Strings ThisFirewallAddrs(std::string_view) const override { return {}; }
};

Endpoint ep(std::string kind, std::string value = "") {
  Endpoint e;
  e.kind = std::move(kind);
  if (e.kind == "alias") {
    e.name = std::move(value);
  } else {
    e.value = std::move(value);
  }
  return e;
}

FirewallRuleV2 rule(std::string id, const std::function<void(FirewallRuleV2&)>& edit = {}) {
  FirewallRuleV2 r;
  r.id = std::move(id);
  r.enabled = true;
  r.action = "pass";
  r.quick = true;
  r.direction = "in";
  r.ip_version = "ipv4";
  r.protocol = "tcp";
  r.source = ep("any");
  r.destination = ep("any");
  PortSpec p;
  p.kind = "single";
  p.port = 22;
  r.destination_port = p;  // input and forward
  if (edit) edit(r);
  return r;
}

objects::Alias alias(std::string name, std::string type, Strings entries) {
  objects::Alias a;
  a.id = name;
  a.name = std::move(name);
  a.type = std::move(type);
  a.entries = std::move(entries);
  return a;
}

objects::Zone zone(std::string name, Strings ifaces, bool builtin = false) {
  objects::Zone z;
  z.id = name;
  z.name = std::move(name);
  z.interfaces = std::move(ifaces);
  z.builtin = builtin;
  return z;
}

go::IPNet net(const std::string& cidr) {
  go::CIDR c;
  EXPECT_FALSE(go::parseCIDR(cidr, c)) << cidr;
  return c.net;
}

// The lines of one chain of the script, without indentation.
Strings chainLines(const std::string& script, const std::string& chain) {
  Strings out;
  bool in = false;
  for (const std::string& l : go::split(script, "\n")) {
    if (l == "  chain " + chain + " {") {
      in = true;
    } else if (in && l == "  }") {
      break;
    } else if (in) {
      out.push_back(l.substr(4));
    }
  }
  return out;
}

// The comment of a rule line, or "".
std::string commentOf(const std::string& line) {
  const size_t at = line.rfind(" comment \"");
  if (at == std::string::npos) return "";
  return line.substr(at + 10, line.size() - at - 11);
}

bool hasLine(const Strings& lines, const std::string& comment) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return commentOf(l) == comment; });
}

size_t indexOf(const Strings& lines, const std::string& comment) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (commentOf(lines[i]) == comment) return i;
  }
  return lines.size();
}

// A private root, and the process-wide hooks restored afterwards.
class RenderRuleset : public ::testing::Test {
 protected:
  void SetUp() override {
    renderReportResetForTest();
    savedLan_ = appliance::lanIfacesAndNetsFn;
    savedMss_ = vpnMSSClampLines;
    savedMasq_ = renderVPNMasquerade;
    savedVpn_ = vpnConfigForRender;
    savedRoute_ = vpnDefaultRouteIface;
  }
  void TearDown() override {
    appliance::lanIfacesAndNetsFn = savedLan_;
    vpnMSSClampLines = savedMss_;
    renderVPNMasquerade = savedMasq_;
    vpnConfigForRender = savedVpn_;
    vpnDefaultRouteIface = savedRoute_;
    renderReportResetForTest();
  }

  void roles(std::string_view lines) { root_.write(appliance::interfacesConfPath, lines); }
  static void lan(Strings ifaces, std::vector<go::IPNet> nets) {
    appliance::lanIfacesAndNetsFn = [ifaces, nets] {
      return appliance::LanIfacesAndNets{ifaces, nets};
    };
  }
  static std::string render(const FirewallConfigV2& cfg) {
    return renderFirewallNftV2(NoAddrs(), cfg);
  }

  test::TempRoot root_;

 private:
  std::function<appliance::LanIfacesAndNets()> savedLan_;
  decltype(vpnMSSClampLines) savedMss_;
  decltype(renderVPNMasquerade) savedMasq_;
  decltype(vpnConfigForRender) savedVpn_;
  decltype(vpnDefaultRouteIface) savedRoute_;
};

constexpr const char* kIcmpv6 =
    "    meta l4proto ipv6-icmp icmpv6 type { destination-unreachable, packet-too-big, "
    "time-exceeded, parameter-problem, nd-router-solicit, nd-router-advert, "
    "nd-neighbor-solicit, nd-neighbor-advert } counter accept comment \"zyt-critical-icmpv6\"\n";

TEST_F(RenderRuleset, EmptyPolicyWithoutLanFile) {
  // No interface file: no roles, no LAN lists, the private ranges as guard.
  FirewallConfigV2 cfg;
  cfg.version = 2;
  const std::string guard = "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16";
  const std::string want =
      "#!/usr/sbin/nft -f\n"
      "# Generated by zyt-api (firewall v2) from /etc/zyt/config.json\n"
      "# Runs ALONGSIDE inet zyt (system) table.\n"
      "\n"
      "table inet zyt_user {\n"
      "  chain input {\n"
      "    type filter hook input priority filter - 150; policy accept;\n" +
      std::string(kIcmpv6) +
      "    iifname \"lo\" accept comment \"zyt-admin-lo\"\n"
      "    iifname \"tailscale0\" fib daddr type local tcp dport { 22, 80, 443 } counter accept "
      "comment \"zyt-admin-always-ts\"\n"
      "    ip saddr { " + guard + " } fib daddr type local tcp dport { 22, 80, 443 } counter "
      "accept comment \"zyt-admin-always-net\"\n"
      "    ip6 saddr { fe80::/10, fc00::/7 } fib daddr type local tcp dport { 22, 80, 443 } "
      "counter accept comment \"zyt-admin-always-net6\"\n"
      "    ip6 saddr { fe80::/10, fc00::/7 } fib daddr type local meta l4proto { tcp, udp } th "
      "dport 53 counter accept comment \"zyt-critical-always-dns-net6\"\n"
      "    ip6 saddr { fe80::/10, fc00::/7 } udp dport { 546, 547 } counter accept comment "
      "\"zyt-critical-always-dhcpv6\"\n"
      "    iifname \"tailscale0\" fib daddr type local meta l4proto { tcp, udp } th dport 53 "
      "counter accept comment \"zyt-critical-always-dns-ts\"\n"
      "    ip saddr { " + guard + " } fib daddr type local meta l4proto { tcp, udp } th dport 53 "
      "counter accept comment \"zyt-critical-always-dns-net\"\n"
      "    ct state established,related counter accept comment \"zyt-admin-est-keepalive\"\n"
      "  }\n"
      "  chain forward {\n"
      "    type filter hook forward priority filter - 150; policy accept;\n" +
      std::string(kIcmpv6) +
      "    ct state established,related counter accept comment \"zyt-ct-est-fwd\"\n"
      "  }\n"
      "  chain output {\n"
      "    type filter hook output priority filter - 150; policy accept;\n" +
      std::string(kIcmpv6) +
      "    oifname \"lo\" accept comment \"zyt-admin-lo-out\"\n"
      "    oifname \"tailscale0\" fib saddr type local tcp sport { 22, 80, 443 } ct state "
      "established counter accept comment \"zyt-admin-reply-ts\"\n"
      "    ip daddr { " + guard + " } fib saddr type local tcp sport { 22, 80, 443 } ct state "
      "established counter accept comment \"zyt-admin-reply-net\"\n"
      "    ip6 daddr { fe80::/10, fc00::/7 } fib saddr type local tcp sport { 22, 80, 443 } ct "
      "state established counter accept comment \"zyt-admin-reply-net6\"\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(render(cfg), want);
  EXPECT_TRUE(renderReportSnapshot().haveRun);
  EXPECT_EQ(currentRender(), nullptr);
}

TEST_F(RenderRuleset, LanListsAndUntrustedQualifiers) {
  roles("WAN_IF=eth0\nDMZ_IF=eth2\nLAN_IF=eth1\n");
  lan({"eth1", "br0"}, {net("192.168.7.0/24"), net("192.168.7.128/25")});
  FirewallConfigV2 cfg;
  cfg.default_policy = {{"input", "drop"}};
  const std::string s = render(cfg);
  const Strings input = chainLines(s, "input");
  const Strings output = chainLines(s, "output");
  const std::string q = "iifname != { \"eth0\", \"eth2\" } ";
  const std::string guard = "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16";
  const std::map<std::string, std::string> want = {
      {"zyt-admin-always-lan",
       "iifname { \"eth1\", \"br0\" } fib daddr type local tcp dport { 22, 80, 443 } counter "
       "accept comment \"zyt-admin-always-lan\""},
      {"zyt-admin-always-lannet",
       "ip saddr { 192.168.7.0/24 } fib daddr type local tcp dport { 22, 80, 443 } counter "
       "accept comment \"zyt-admin-always-lannet\""},
      {"zyt-admin-always-net", q + "ip saddr { " + guard +
                                   " } fib daddr type local tcp dport { 22, 80, 443 } counter "
                                   "accept comment \"zyt-admin-always-net\""},
      {"zyt-critical-always-dhcp-lan",
       "iifname { \"eth1\", \"br0\" } udp dport { 67, 68 } counter accept comment "
       "\"zyt-critical-always-dhcp-lan\""},
      {"zyt-critical-always-dns-net",
       q + "ip saddr { " + guard +
           " } fib daddr type local meta l4proto { tcp, udp } th dport 53 counter accept "
           "comment \"zyt-critical-always-dns-net\""},
      {"zyt-antilockout-mgmtnet-lan-udp",
       "ip saddr { 192.168.7.0/24 } udp dport { 53, 67, 68, 123 } counter accept comment "
       "\"zyt-antilockout-mgmtnet-lan-udp\""},
      {"zyt-antilockout-mgmtnet", q + "ip saddr { " + guard +
                                      " } tcp dport { 22, 53, 80, 443 } counter accept comment "
                                      "\"zyt-antilockout-mgmtnet\""},
  };
  for (const auto& [comment, line] : want) {
    const size_t i = indexOf(input, comment);
    ASSERT_LT(i, input.size()) << comment;
    EXPECT_EQ(input[i], line);
  }
  EXPECT_EQ(output[indexOf(output, "zyt-admin-reply-net")],
            "oifname != { \"eth0\", \"eth2\" } ip daddr { " + guard +
                " } fib saddr type local tcp sport { 22, 80, 443 } ct state established counter "
                "accept comment \"zyt-admin-reply-net\"");
  EXPECT_TRUE(hasLine(output, "zyt-admin-reply-lan"));
  EXPECT_TRUE(hasLine(output, "zyt-admin-reply-lannet"));
}

TEST_F(RenderRuleset, ObjectsBeforeTheChains) {
  FirewallConfigV2 cfg;
  cfg.rules = {rule("a", [](auto& r) { r.state_timeout = 300; }),
               rule("b",
                    [](auto& r) {
                      r.enabled = false;
                      r.state_timeout = 600;
                      r.user_groups = {"Sales Team", "ops"};
                    }),
               rule("c",
                    [](auto& r) {
                      r.state_timeout = 300;
                      r.user_groups = {"sales_team"};
                    })};
  cfg.aliases = {alias("ports1", "port", {"80", "443"}), alias("odd", "country", {"de"}),
                 alias("hosts1", "host", {"192.0.2.1"})};
  const std::string s = render(cfg);
  const std::string head = s.substr(0, s.find("  chain input {"));
  EXPECT_EQ(head.substr(head.find("table inet zyt_user {\n")),
            "table inet zyt_user {\n"
            "  ct timeout zytto_300 {\n"
            "    protocol tcp\n"
            "    policy = { established: 300 }\n"
            "  }\n"
            "  ct timeout zytto_600 {\n"
            "    protocol tcp\n"
            "    policy = { established: 600 }\n"
            "  }\n"
            "  set ports_ports1 {\n"
            "    type inet_service; flags interval;\n"
            "    elements = { 80, 443 }\n"
            "  }\n"
            "  set alias_hosts1_v4 {\n"
            "    type ipv4_addr; flags interval;\n"
            "    elements = { 192.0.2.1/32 }\n"
            "  }\n"
            "  set users_sales_team {\n"
            "    type ipv4_addr\n"
            "    flags dynamic,timeout\n"
            "    timeout 12h\n"
            "  }\n"
            "  set users_ops {\n"
            "    type ipv4_addr\n"
            "    flags dynamic,timeout\n"
            "    timeout 12h\n"
            "  }\n");
}

TEST_F(RenderRuleset, RuleOrderMarkTestsAndDefaultPolicies) {
  FirewallConfigV2 cfg;
  cfg.default_policy = {{"forward", "drop"}, {"output", "drop"}, {"input", "DROP"}};
  cfg.rules = {rule("p10a", [](auto& r) { r.position = 10; }),
               rule("p5", [](auto& r) { r.position = 5; }),
               rule("p10b", [](auto& r) { r.position = 10; }),
               rule("nq", [](auto& r) {
                 r.quick = false;
                 r.direction = "out";
                 r.destination_port.reset();
               })};
  const std::string s = render(cfg);
  const Strings input = chainLines(s, "input");
  const Strings forward = chainLines(s, "forward");
  const Strings output = chainLines(s, "output");

  // Stable by position.
  const size_t p5 = indexOf(input, "p5");
  EXPECT_LT(p5, indexOf(input, "p10a"));
  EXPECT_LT(indexOf(input, "p10a"), indexOf(input, "p10b"));
  EXPECT_LT(indexOf(input, "zyt-admin-est-keepalive"), p5);

  // Only output holds a non-quick rule.
  EXPECT_FALSE(hasLine(input, "zyt-nonquick pass"));
  EXPECT_FALSE(hasLine(forward, "zyt-nonquick pass"));
  const size_t nq = indexOf(output, "nq");
  ASSERT_LT(nq + 2, output.size());
  EXPECT_EQ(output[nq + 1],
            "meta mark and 0x30000 == 0x10000 counter accept comment \"zyt-nonquick pass\"");
  EXPECT_EQ(output[nq + 2],
            "meta mark and 0x30000 == 0x20000 counter drop comment \"zyt-nonquick block\"");

  // "DROP" is not "drop".
  EXPECT_FALSE(hasLine(input, "zyt-default-policy"));
  const Strings fwdTail(forward.end() - 3, forward.end());
  EXPECT_EQ(fwdTail, (Strings{"iifname \"lo\" accept comment \"zyt-antilockout-lo\"",
                              "ct state established,related counter accept comment "
                              "\"zyt-antilockout-est\"",
                              "counter drop comment \"zyt-default-policy\""}));
  EXPECT_EQ(indexOf(forward, "p10b") + 1, forward.size() - 3);
  const Strings outTail(output.end() - 4, output.end());
  EXPECT_EQ(outTail[2],
            "meta l4proto { tcp, udp } th dport 53 counter accept comment "
            "\"zyt-antilockout-dns-out\"");
  EXPECT_EQ(commentOf(outTail[0]), "zyt-antilockout-lo");
  EXPECT_EQ(outTail[3], "counter drop comment \"zyt-default-policy\"");
}

TEST_F(RenderRuleset, InputDropAddsManagementLines) {
  lan({"eth1"}, {net("192.168.7.0/24")});
  FirewallConfigV2 cfg;
  cfg.default_policy = {{"input", "drop"}};
  const Strings input = chainLines(render(cfg), "input");
  const Strings tail(input.begin() + static_cast<long>(indexOf(input, "zyt-antilockout-lo")),
                     input.end());
  Strings comments;
  for (const auto& l : tail) comments.push_back(commentOf(l));
  EXPECT_EQ(comments, (Strings{"zyt-antilockout-lo", "zyt-antilockout-est",
                               "zyt-antilockout-mgmt", "zyt-antilockout-mgmt-udp",
                               "zyt-antilockout-mgmtnet-lan", "zyt-antilockout-mgmtnet-lan-udp",
                               "zyt-antilockout-mgmtnet", "zyt-antilockout-mgmtnet-udp",
                               "zyt-default-policy"}));
}

TEST_F(RenderRuleset, WhollyAbsentRulesArePublished) {
  FirewallConfigV2 cfg;
  cfg.zones = {zone("inside", {"eth1"})};
  // Block "in" lands in input and forward. In input the egress zone is not
  // matched, so no narrowing is left there; forward binds it.
  cfg.rules = {rule("half",
                    [](auto& r) {
                      r.action = "block";
                      r.protocol = "any";
                      r.destination_port.reset();
                      r.destination_zones = {"inside"};
                    }),
               rule("gone",
                    [](auto& r) {
                      r.action = "block";
                      r.protocol = "any";
                      r.destination_port.reset();
                      r.destination_zones = {"deleted"};
                    }),
               rule("off", [](auto& r) {
                 r.enabled = false;
                 r.ip_version = "";
               })};
  const std::string s = render(cfg);
  EXPECT_FALSE(hasLine(chainLines(s, "input"), "half"));
  EXPECT_TRUE(hasLine(chainLines(s, "forward"), "half"));
  const RenderReportSnapshot snap = renderReportSnapshot();
  ASSERT_EQ(snap.last.size(), 1u);
  const renderRefusalRecord& rec = snap.last.at("gone");
  EXPECT_EQ(rec.field, "match expressions");
  EXPECT_EQ(rec.chains, (Strings{"input", "forward"}));
  EXPECT_NE(rec.reason.find("dropped in the input chain"), std::string::npos) << rec.reason;
}

TEST_F(RenderRuleset, BuiltinZonesFilledOnACopy) {
  roles("LAN_IF=eth1\n");
  FirewallConfigV2 cfg;
  cfg.zones = {zone("lan", {}, true)};
  cfg.rules = {rule("z", [](auto& r) { r.source_zones = {"lan"}; })};
  const FirewallConfigV2 before = cfg;
  const std::string s = render(cfg);
  const Strings fwd = chainLines(s, "forward");
  ASSERT_LT(indexOf(fwd, "z"), fwd.size()) << s;
  EXPECT_EQ(fwd[indexOf(fwd, "z")],
            "meta nfproto ipv4 iifname { \"eth1\" } meta l4proto tcp tcp dport 22 counter accept "
            "comment \"z\"");
  EXPECT_TRUE(cfg.zones[0].interfaces.empty());
  EXPECT_EQ(json::marshal(cfg), json::marshal(before));
}

TEST_F(RenderRuleset, AliasReferencesFollowTheRendersDeduplication) {
  FirewallConfigV2 cfg;
  cfg.aliases = {alias("office", "network", {"192.0.2.0/24"}),
                 alias("web", "host", {"192.0.2.0/24"})};
  cfg.rules = {rule("w", [](auto& r) {
    r.protocol = "any";
    r.destination_port.reset();
    r.destination = ep("alias", "web");
  })};
  const std::string s = render(cfg);
  EXPECT_EQ(s.find("set alias_web_v4"), std::string::npos);
  const Strings fwd = chainLines(s, "forward");
  EXPECT_EQ(fwd[indexOf(fwd, "w")], "ip daddr == @alias_office_v4 counter accept comment \"w\"");
  EXPECT_EQ(currentRender(), nullptr);
}

TEST_F(RenderRuleset, VpnHooks) {
  roles("WAN_IF=eth0\nVPN_IF=wg0\n");
  vpnMSSClampLines = [](const objects::RoleMap& r) {
    return r.count("wg0") ? Strings{"mss one", "mss two"} : Strings{};
  };
  vpnConfigForRender = [] {
    VPNRenderConfig v;
    v.wireguard.enabled = true;
    v.wireguard.address = "10.10.0.1/24";
    return v;
  };
  vpnDefaultRouteIface = [] { return std::string("eth0"); };
  std::string seen;
  renderVPNMasquerade = [&seen](const objects::RoleMap& r, const std::string& route,
                                const VPNRenderConfig& v) {
    seen = r.at("eth0") + " " + route + " " + v.wireguard.address;
    return std::string("ip saddr { 10.10.0.0/24 } oifname { \"eth0\" } counter masquerade");
  };
  FirewallConfigV2 cfg;
  const std::string s = render(cfg);
  const Strings fwd = chainLines(s, "forward");
  ASSERT_GE(fwd.size(), 5u);
  EXPECT_EQ(fwd[2], "mss one");
  EXPECT_EQ(fwd[3], "mss two");
  EXPECT_EQ(commentOf(fwd[4]), "zyt-ct-est-fwd");
  EXPECT_EQ(seen, "wan eth0 10.10.0.1/24");
  // The NAT table renders nothing yet, so the script ends with the user table.
  EXPECT_TRUE(s.ends_with("  }\n}\n"));
}

TEST_F(RenderRuleset, ConcurrentRendersDoNotMix) {
  FirewallConfigV2 a;
  a.aliases = {alias("office", "network", {"192.0.2.0/24"}),
               alias("web", "host", {"192.0.2.0/24"})};
  a.rules = {rule("w", [](auto& r) { r.destination = ep("alias", "web"); })};
  FirewallConfigV2 b;
  b.aliases = {alias("web", "host", {"192.0.2.0/24"})};
  b.rules = a.rules;
  const std::string wantA = render(a);
  const std::string wantB = render(b);
  ASSERT_NE(wantA, wantB);
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (render(t % 2 ? a : b) != (t % 2 ? wantA : wantB)) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(8, 0));
}

// ---- loaded by nft ---------------------------------------------------------

class RenderRulesetNft : public RenderRuleset {
 protected:
  void SetUp() override {
    RenderRuleset::SetUp();
    std::string why;
    ASSERT_TRUE(test::enterPrivateNetns(&why)) << why;
  }
  static RunResult nft(Strings args, const std::string& input = "") {
    RunOptions o;
    o.argv = {"nft"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdinData = input;
    o.extraEnv = {"TZ=UTC"};
    o.timeout = std::chrono::seconds(120);
    return runProcess(o);
  }
};

Strings spacedHosts(size_t n) {
  Strings out;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = 0x0A000000u + 2 * static_cast<uint32_t>(i);
    out.push_back(fmt::format("{}.{}.{}.{}", v >> 24, v >> 16 & 255, v >> 8 & 255, v & 255));
  }
  return out;
}

// A policy that touches every line shape of the script.
FirewallConfigV2 richPolicy() {
  FirewallConfigV2 cfg;
  cfg.default_policy = {{"input", "drop"}, {"forward", "drop"}, {"output", "drop"}};
  cfg.zones = {zone("lan", {}, true), zone("wan", {}, true), zone("guest", {"eth3"})};
  cfg.aliases = {alias("office", "network", {"192.0.2.0/24", "2001:db8::/32"}),
                 alias("same", "host", {"192.0.2.0/24"}),
                 alias("big", "host", spacedHosts(700)), alias("web", "port", {"80", "443"})};
  objects::Schedule sch;
  sch.id = "s1";
  sch.name = "work";
  objects::ScheduleWindow w;
  w.days = {1, 2, 3, 4, 5};
  w.start_time = "22:00";
  w.end_time = "06:00";
  sch.windows = {w};
  cfg.schedules = {sch};
  cfg.rules = {
      rule("ssh", [](auto& r) { r.description = "ssh from lan"; r.source_zones = {"lan"}; }),
      rule("timed",
           [](auto& r) {
             r.ip_version = "both";
             r.schedule = "s1";
             r.state_timeout = 900;
             r.destination = ep("alias", "office");
           }),
      rule("groups",
           [](auto& r) {
             r.user_groups = {"Sales Team"};
             r.quick = false;
           }),
      rule("bigblock",
           [](auto& r) {
             r.action = "block";
             r.source = ep("alias", "big");
             r.exclude_source = ep("mac", "aa:bb:cc:dd:ee:ff");
             r.max_src_conn = 10;
             r.max_src_conn_rate = 5;
           }),
      rule("guestout",
           [](auto& r) {
             r.direction = "both";
             r.action = "reject";
             r.interfaces = {"eth3"};
             r.destination_port->kind = "alias";
             r.destination_port->name = "web";
           }),
      rule("outonly",
           [](auto& r) {
             r.direction = "out";
             r.source = ep("loopback");
             r.destination = ep("alias", "same");
             r.set_tag = "guest";
           }),
      rule("absent",
           [](auto& r) {
             r.protocol = "any";
             r.destination_port.reset();
             r.destination_zones = {"deleted"};
           }),
  };
  return cfg;
}

TEST_F(RenderRulesetNft, WholeScriptChecksLoadsAndListsBack) {
  roles("WAN_IF=eth0\nLAN_IF=eth1\nLAN_NETWORK=192.168.7.0/24\nVPN_IF=wg0\n");
  appliance::lanIfacesAndNetsFn = appliance::lanInterfacesAndNets;
  vpnMSSClampLines = [](const objects::RoleMap&) {
    return Strings{
        "iifname { \"wg0\" } tcp flags & (syn | rst) == syn counter tcp option maxseg size set "
        "rt mtu comment \"zyt-vpn-mss\"",
        "oifname { \"wg0\" } tcp flags & (syn | rst) == syn counter tcp option maxseg size set "
        "rt mtu comment \"zyt-vpn-mss\""};
  };
  const std::string s = render(richPolicy());
  ASSERT_NE(s.find("\nadd element inet zyt_user alias_big_v4 "), std::string::npos);

  const RunResult check = nft({"-c", "-f", "-"}, s);
  ASSERT_FALSE(check.error) << check.err << "\n" << s;
  const RunResult load = nft({"-f", "-"}, s);
  ASSERT_FALSE(load.error) << load.err;
  const RunResult list = nft({"-j", "list", "table", "inet", "zyt_user"});
  ASSERT_FALSE(list.error) << list.err;
  ASSERT_NE(list.out, "") << list.err;

  std::map<std::string, std::multiset<std::string>> loaded;
  size_t sets = 0;
  size_t timeouts = 0;
  const nlohmann::json doc = nlohmann::json::parse(list.out);
  for (const auto& item : doc.at("nftables")) {
    if (item.contains("rule")) {
      const auto& r = item.at("rule");
      loaded[r.at("chain").get<std::string>()].insert(r.value("comment", std::string()));
    }
    if (item.contains("set")) ++sets;
    if (item.contains("ct timeout")) ++timeouts;
  }
  for (const std::string chain : {"input", "forward", "output"}) {
    std::multiset<std::string> rendered;
    for (const std::string& l : chainLines(s, chain)) {
      if (l.starts_with("type filter hook")) continue;
      rendered.insert(commentOf(l));
    }
    EXPECT_EQ(loaded[chain], rendered) << chain;
    EXPECT_GT(rendered.size(), 10u) << chain;
  }
  // office v4 and v6, big, the port set and the user group; "same" shares office's v4 set.
  EXPECT_EQ(sets, 5u);
  EXPECT_EQ(timeouts, 1u);
  // The timed rule in forward: two families times the two halves of its window.
  EXPECT_EQ(loaded["forward"].count("timed"), 4u);
  EXPECT_EQ(loaded["input"].count("zyt-exclude-src bigblock"), 1u);
  EXPECT_EQ(loaded["forward"].count("guestout"), 2u);
  EXPECT_EQ(renderReportSnapshot().last.count("absent"), 1u);
}

}  // namespace
}  // namespace zyt::firewall
