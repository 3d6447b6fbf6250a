// The inspection redirects: the lines they take from their rule, and every
// shape of them accepted by the real nft.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firewall/compiler/inspection_redirects.h"
#include "firewall/compiler/render_ruleset.h"
#include "support/nft_check.h"
#include "support/firewall_builders.h"
#include "support/netns.h"

namespace zyt::firewall {
namespace {

using Strings = std::vector<std::string>;
using test::endpoint;
using test::service;

FirewallRuleV2 web(std::string id, const test::RuleEdit& edit) {
  return test::enabledRule(std::move(id), [&](FirewallRuleV2& r) {
    r.quick = true;
    if (edit) edit(r);
  });
}

TEST(InspectionRedirects, LinesOfARule) {
  FirewallConfigV2 cfg;
  cfg.zones = {test::zone("lan", {"eth1"})};
  const struct {
    const char* name;
    FirewallRuleV2 rule;
    Strings want;
  } cases[] = {
      {"DNS of a host, with its description",
       web("dns",
           [](FirewallRuleV2& r) {
             r.ip_version = "ipv4";
             r.inspect_dns_filter = true;
             r.source = endpoint("host", "192.168.1.5");
             r.description = "kids";
           }),
       {"ip saddr == 192.168.1.5 fib daddr type != local meta l4proto udp th dport 53 redirect "
        "to :53 comment \"zyt-inspect-dns kids\"",
        "ip saddr == 192.168.1.5 fib daddr type != local meta l4proto tcp th dport 53 redirect "
        "to :53 comment \"zyt-inspect-dns kids\""}},
      {"web of everyone but a network, from a zone",
       web("inverted",
           [](FirewallRuleV2& r) {
             r.ip_version = "ipv4";
             r.inspect_web_filter = true;
             r.source = endpoint("network", "10.1.0.0/16");
             r.invert_source = true;
             r.source_zones = {"lan"};
           }),
       {"iifname { \"eth1\" } ip saddr != 10.1.0.0/16 fib daddr type != local meta l4proto tcp "
        "th dport 80 redirect to :3129 comment \"zyt-inspect-web \""}},
      {"TLS of a UDP rule: none",
       web("udp",
           [](FirewallRuleV2& r) {
             r.protocol = "udp";
             r.inspect_ssl = true;
           }),
       {}},
      {"not a pass rule: none",
       web("blocked",
           [](FirewallRuleV2& r) {
             r.action = "block";
             r.inspect_web_filter = true;
           }),
       {}},
  };
  for (const auto& c : cases) {
    cfg.rules = {c.rule};
    EXPECT_EQ(renderInspectionRedirects(cfg, {}, test::FakeResolver{}), c.want) << c.name;
  }

  // The tag counts towards nft's comment limit.
  cfg.rules = {web("long", [](FirewallRuleV2& r) {
    r.inspect_dns_filter = true;
    r.description = std::string(200, 'x');
  })};
  for (const std::string& l : renderInspectionRedirects(cfg, {}, test::FakeResolver{})) {
    const size_t open = l.find("comment \"");
    ASSERT_NE(open, std::string::npos);
    EXPECT_LE(l.size() - open - 10, 128u) << l;
  }
}

// Every protocol a rule can carry the redirects under, with services,
// groups, ports and flags, in one script the real nft checks.
TEST(InspectionRedirects, EveryShapePassesNft) {
  std::string why;
  ASSERT_TRUE(test::enterPrivateNetns(&why)) << why;
  FirewallConfigV2 cfg;
  cfg.services = {service("web", "tcp", "80,443"), service("dns", "udp", "53"),
                  service("both", "tcp/udp", "53")};
  objects::ServiceGroup mixed;
  mixed.name = "mixed";
  mixed.members = {"web", "dns"};
  cfg.service_groups = {mixed};
  int n = 0;
  auto add = [&](const test::RuleEdit& edit) {
    cfg.rules.push_back(web("r" + std::to_string(++n), [&](FirewallRuleV2& r) {
      r.inspect_web_filter = r.inspect_ssl = r.inspect_dns_filter = true;
      edit(r);
    }));
  };
  for (const std::string protocol : {"any", "tcp", "udp", "tcp/udp", "icmp"}) {
    add([&](FirewallRuleV2& r) { r.protocol = protocol; });
    add([&](FirewallRuleV2& r) {
      r.protocol = protocol;
      r.source_port = PortSpec{.kind = "range", .from = 1024, .to = 65535};
    });
  }
  for (const std::string s : {"web", "dns", "both"}) add([&](FirewallRuleV2& r) { r.service = s; });
  add([](FirewallRuleV2& r) { r.service_group = "mixed"; });
  add([](FirewallRuleV2& r) {
    r.protocol = "tcp";
    r.tcp_flags = {"syn", "!ack"};
    r.destination_port = test::single(443);
  });
  add([](FirewallRuleV2& r) {
    r.source = endpoint("mac", "aa:bb:cc:dd:ee:ff");
    r.exclude_destination = endpoint("host", "2001:db8::1");
  });
  const RenderResult r = compileRuleset(cfg, RenderInputs{});
  ASSERT_NE(r.script.find("chain inspect_redirect {"), std::string::npos) << r.script;
  EXPECT_EQ(test::nftCheckRefusal(r.script), "");
}

}  // namespace
}  // namespace zyt::firewall
