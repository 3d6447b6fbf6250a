// The NAT table's text: each line shape against what it must read, and every
// shape judged by the real nft.
#include "firewall/compiler/render_nat.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "objects/nat_rules.h"
#include "firewall/compiler/render_ruleset.h"
#include "platform/log.h"
#include "support/nft_check.h"
#include "support/firewall_builders.h"
#include "support/netns.h"

namespace zyt::firewall {
namespace {

using objects::NATRule;

using test::endpoint;

NATRule nat(std::string id, std::string kind, const std::function<void(NATRule&)>& edit = {}) {
  NATRule r;
  r.id = std::move(id);
  r.enabled = true;
  r.kind = std::move(kind);
  r.source = endpoint("any");
  r.destination = endpoint("any");
  if (edit) edit(r);
  return r;
}

// What the table writes for a rule as the API would store it.
std::string dnatOf(NATRule r) {
  EXPECT_FALSE(objects::validateNATRule(r)) << r.id;
  return renderDNATLine(r);
}
std::string snatOf(NATRule r) {
  EXPECT_FALSE(objects::validateNATRule(r)) << r.id;
  return renderSNATLine(r);
}

TEST(NATLines, DNATShapes) {
  const struct {
    const char* name;
    NATRule rule;
    std::string want;
  } cases[] = {
      {"port forward with a translated port",
       nat("a", "dnat",
           [](NATRule& r) {
             r.interface = "eth0";
             r.protocol = "tcp";
             r.dest_port = "443";
             r.translated_address = "192.168.1.10";
             r.translated_port = "8443";
             r.description = "web";
           }),
       R"(iifname "eth0" meta nfproto ipv4 meta l4proto tcp tcp dport { 443 } counter dnat ip to 192.168.1.10:8443 comment "web")"},
      {"tcp/udp with a port list",
       nat("b", "dnat",
           [](NATRule& r) {
             r.protocol = "tcp/udp";
             r.dest_port = "80,443";
             r.translated_address = "10.0.0.5";
           }),
       "meta nfproto ipv4 meta l4proto { tcp, udp } th dport { 80,443 } counter dnat ip to 10.0.0.5"},
      {"protocol any with ports: th, no protocol match",
       nat("c", "hairpin",
           [](NATRule& r) {
             r.dest_port = "8000-8010, 9000";
             r.translated_address = "10.0.0.5";
           }),
       "meta nfproto ipv4 th dport { 8000-8010, 9000 } counter dnat ip to 10.0.0.5"},
      {"host and network endpoints carry the family",
       nat("d", "dnat",
           [](NATRule& r) {
             r.source = endpoint("host", "203.0.113.5");
             r.destination = endpoint("network", "10.0.0.0/8");
             r.translated_address = "10.0.0.5";
           }),
       "ip saddr 203.0.113.5 ip daddr 10.0.0.0/8 counter dnat ip to 10.0.0.5"},
      {"no address: the family alone",
       nat("e", "dnat", [](NATRule& r) { r.translated_address = "2001:db8::5"; }),
       "meta nfproto ipv6 counter dnat ip6 to 2001:db8::5"},
      {"IPv6 with a port in brackets",
       nat("f", "dnat",
           [](NATRule& r) {
             r.protocol = "udp";
             r.destination = endpoint("network", "2001:db8::/64");
             r.dest_port = "53";
             r.translated_address = "2001:DB8::53";
             r.translated_port = "5353";
           }),
       "ip6 daddr 2001:db8::/64 meta l4proto udp udp dport { 53 } counter dnat ip6 to "
       "[2001:db8::53]:5353"},
      {"IPv4-mapped address written dotted",
       nat("g", "dnat", [](NATRule& r) { r.translated_address = "::ffff:10.0.0.5"; }),
       "meta nfproto ipv4 counter dnat ip to 10.0.0.5"},
      {"description made safe", nat("h", "dnat", [](NATRule& r) {
         r.translated_address = "10.0.0.5";
         r.description = "say \"hi\"\n\\";
       }),
       R"(meta nfproto ipv4 counter dnat ip to 10.0.0.5 comment "say 'hi'  ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(dnatOf(c.rule), c.want) << c.name;
}

TEST(NATLines, SNATShapes) {
  EXPECT_EQ(snatOf(nat("a", "snat",
                       [](NATRule& r) {
                         r.interface = "eth1";
                         r.source = endpoint("network", "192.168.1.0/24");
                       })),
            R"(oifname "eth1" ip saddr 192.168.1.0/24 counter masquerade)");
  // The SNAT line carries the ports the rule names, never the translated port.
  EXPECT_EQ(snatOf(nat("b", "snat",
                       [](NATRule& r) {
                         r.protocol = "tcp";
                         r.dest_port = "25";
                         r.translated_port = "2525";
                         r.translated_address = "198.51.100.1";
                       })),
            "meta nfproto ipv4 meta l4proto tcp tcp dport { 25 } counter snat ip to 198.51.100.1");
  EXPECT_EQ(snatOf(nat("p", "snat", [](NATRule& r) { r.dest_port = "53, 123"; })),
            "meta nfproto ipv4 th dport { 53, 123 } counter masquerade");
  // A masquerade of no address translates one family only.
  EXPECT_EQ(snatOf(nat("m", "snat", [](NATRule& r) { r.interface = "eth1"; })),
            R"(oifname "eth1" meta nfproto ipv4 counter masquerade)");
  // One-to-one: the inside host's own traffic leaves as the outside address,
  // the inbound half read backwards.
  const NATRule oneToOne = nat("c", "one_to_one", [](NATRule& r) {
    r.interface = "wan0";
    r.protocol = "tcp";
    r.dest_port = "443";
    r.source = endpoint("network", "198.51.100.0/24");
    r.destination = endpoint("host", "203.0.113.10");
    r.translated_address = "10.0.0.10";
  });
  EXPECT_EQ(dnatOf(oneToOne),
            R"(iifname "wan0" ip saddr 198.51.100.0/24 ip daddr 203.0.113.10 meta l4proto tcp tcp dport { 443 } counter dnat ip to 10.0.0.10)");
  EXPECT_EQ(snatOf(oneToOne),
            R"(oifname "wan0" ip saddr 10.0.0.10 ip daddr 198.51.100.0/24 meta l4proto tcp counter snat ip to 203.0.113.10)");
  EXPECT_EQ(snatOf(nat("d", "one_to_one",
                       [](NATRule& r) {
                         r.destination = endpoint("host", "2001:db8::10");
                         r.translated_address = "2001:db8:1::10";
                       })),
            "ip6 saddr 2001:db8:1::10 counter snat ip6 to 2001:db8::10");
}

TEST(NATTable, EmptyMasqueradeOnlyAndChainOrder) {
  FirewallConfigV2 cfg;
  EXPECT_EQ(renderNATTableWith("", cfg), "");
  cfg.nat = {nat("off", "dnat", [](NATRule& r) {
    r.enabled = false;
    r.translated_address = "10.0.0.5";
  })};
  EXPECT_EQ(renderNATTableWith("", cfg), "") << "a disabled rule is not rendered";

  const std::string masq = R"(ip saddr { 10.10.0.0/24 } oifname { "eth0" } counter masquerade comment "zyt-vpn-masquerade")";
  EXPECT_EQ(renderNATTableWith(masq, cfg),
            "\n"
            "table inet zyt_nat {\n"
            "  chain prerouting {\n"
            "    type nat hook prerouting priority dstnat; policy accept;\n"
            "  }\n"
            "  chain postrouting {\n"
            "    type nat hook postrouting priority srcnat; policy accept;\n"
            "    " + masq + "\n"
            "  }\n"
            "}\n");

  // One-to-one writes into both chains, the SNAT line its mirror; snat only into
  // postrouting, dnat only into prerouting; list order within each.
  cfg.nat = {nat("s", "snat"), nat("o", "one_to_one", [](NATRule& r) {
               r.destination = endpoint("host", "203.0.113.5");
               r.translated_address = "10.0.0.5";
             }),
             nat("d", "dnat", [](NATRule& r) { r.translated_address = "10.0.0.6"; })};
  EXPECT_EQ(renderNATTableWith("", cfg),
            "\n"
            "table inet zyt_nat {\n"
            "  chain prerouting {\n"
            "    type nat hook prerouting priority dstnat; policy accept;\n"
            "    ip daddr 203.0.113.5 counter dnat ip to 10.0.0.5\n"
            "    meta nfproto ipv4 counter dnat ip to 10.0.0.6\n"
            "  }\n"
            "  chain postrouting {\n"
            "    type nat hook postrouting priority srcnat; policy accept;\n"
            "    meta nfproto ipv4 counter masquerade\n"
            "    ip saddr 10.0.0.5 counter snat ip to 203.0.113.5\n"
            "  }\n"
            "}\n");
}

FirewallRuleV2 passRule(std::string id, const std::function<void(FirewallRuleV2&)>& edit) {
  FirewallRuleV2 r;
  r.id = std::move(id);
  r.enabled = true;
  r.action = "pass";
  r.source = endpoint("any");
  edit(r);
  return r;
}

// Stored values that would break the script are refused at render: the rule
// is left out, logged and reported, and the rest of the table is written.
TEST(NATTable, StoredValuesCheckedAgain) {
  FirewallConfigV2 cfg;
  cfg.nat = {
      nat("nat_quote", "dnat",
          [](NATRule& r) {
            r.interface = "eth0\" accept";
            r.translated_address = "10.0.0.5";
          }),
      nat("nat_ports", "dnat",
          [](NATRule& r) {
            r.protocol = "tcp";
            r.dest_port = "80 } accept; tcp dport { 81";
            r.translated_address = "10.0.0.5";
          }),
      nat("nat_kind", "DNAT", [](NATRule& r) { r.translated_address = "10.0.0.5"; }),
      nat("nat_ok", "dnat", [](NATRule& r) { r.translated_address = "10.0.0.7"; }),
      // Kinds the table has no address for would translate every address.
      nat("nat_alias", "dnat",
          [](NATRule& r) {
            r.destination = endpoint("alias", "pub3");
            r.translated_address = "10.0.0.8";
          }),
      nat("nat_fw", "snat", [](NATRule& r) { r.source = endpoint("this_firewall"); }),
  };
  std::vector<std::string> logged;
  setLogSink([&](std::string_view l) { logged.emplace_back(l); });
  RenderReport report;
  std::map<std::string, std::vector<std::string>> absent;
  const std::string text = renderNATTableWith("", cfg, {&report, &absent});
  setLogSink(nullptr);

  EXPECT_EQ(text.find("} accept"), std::string::npos) << text;
  EXPECT_EQ(text.find("eth0"), std::string::npos) << text;
  EXPECT_EQ(text.find("DNAT"), std::string::npos) << text;
  EXPECT_NE(text.find("counter dnat ip to 10.0.0.7"), std::string::npos) << text;
  EXPECT_EQ(text.find("10.0.0.8"), std::string::npos) << text;
  EXPECT_EQ(text.find("masquerade"), std::string::npos) << text;
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_NE(logged[0].find("NAT rule nat_quote left out: interface"), std::string::npos);
  const RefusalRecords published = report.publish(absent);
  EXPECT_EQ(published.size(), 5u);
  ASSERT_TRUE(published.contains("nat_alias"));
  EXPECT_NE(published.at("nat_alias").reason.find("destination kind \"alias\" cannot be written"),
            std::string::npos)
      << published.at("nat_alias").reason;
  ASSERT_TRUE(published.contains("nat_fw"));
  EXPECT_EQ(published.at("nat_fw").chains, std::vector<std::string>{"postrouting"});
  ASSERT_TRUE(published.contains("nat_kind"));
  EXPECT_EQ(published.at("nat_kind").chains, (std::vector<std::string>{"prerouting", "postrouting"}));
  EXPECT_NE(published.at("nat_kind").reason.find("invalid nat kind \"DNAT\""), std::string::npos);
  EXPECT_EQ(test::nftCheckRefusal(text), "");
}

// Every line shape the table writes, loaded by the real nft in check mode,
// and the NAT refusals reaching the published report of a whole render.
TEST(NATTable, EveryShapePassesNft) {
  std::string why;
  ASSERT_TRUE(test::enterPrivateNetns(&why)) << why;
  FirewallConfigV2 cfg;
  const std::vector<std::string> protocols = {"any", "tcp", "udp", "tcp/udp"};
  int n = 0;
  for (const std::string& proto : protocols) {
    for (const std::string kind : {"dnat", "hairpin", "one_to_one", "snat"}) {
      for (const bool v6 : {false, true}) {
        cfg.nat.push_back(nat("nat_" + std::to_string(++n), kind, [&](NATRule& r) {
          r.protocol = proto;
          r.interface = "eth" + std::to_string(n % 3);
          r.description = "shape " + std::to_string(n);
          r.source = v6 ? endpoint("network", "2001:db8:1::/48") : endpoint("host", "192.0.2.7");
          r.destination = v6                    ? endpoint("host", "2001:db8::1")
                          : kind == "one_to_one" ? endpoint("host", "198.51.100.1")
                                                 : endpoint("network", "198.51.100.0/24");
          // No address on either side: the family alone.
          if (n % 4 == 0 && kind != "one_to_one") r.source = r.destination = endpoint("any");
          r.translated_address = v6 ? "2001:db8:2::9" : "10.0.0.9";
          if (kind == "snat" && n % 2) r.translated_address.clear();
          r.dest_port = "80, 443, 8000-8010";
          if (proto != "any") r.translated_port = n % 2 ? "8080" : "9000-9010";
        }));
      }
    }
  }
  cfg.rules = {passRule("all", [](FirewallRuleV2& r) {
    r.inspect_web_filter = r.inspect_ssl = r.inspect_dns_filter = true;
    r.source = endpoint("network", "192.168.0.0/16");
    r.description = std::string(300, 'y');
  }),
               passRule("all6", [](FirewallRuleV2& r) {
                 r.inspect_av = r.inspect_dns_filter = true;
                 r.source = endpoint("host", "2001:db8::7");
               })};
  cfg.nat.push_back(nat("nat_broken", "dnat", [](NATRule& r) { r.translated_address = "x"; }));

  RenderInputs in;
  in.vpnMasquerade =
      R"(ip saddr { 10.10.0.0/24 } oifname { "eth0" } counter masquerade comment "zyt-vpn-masquerade")";
  const RenderResult r = compileRuleset(cfg, in);
  EXPECT_NE(r.script.find("table inet zyt_nat {"), std::string::npos);
  EXPECT_EQ(test::nftCheckRefusal(r.script), "") << r.script;
  ASSERT_TRUE(r.report.contains("nat_broken"));
  EXPECT_EQ(r.report.at("nat_broken").chains, std::vector<std::string>{"prerouting"});
  EXPECT_EQ(r.report.at("nat_broken").severity, "critical");
  for (const auto& [id, rec] : r.report) {
    EXPECT_TRUE(id == "nat_broken" || !id.starts_with("nat_")) << id << ": " << rec.reason;
  }
}

}  // namespace
}  // namespace zyt::firewall
