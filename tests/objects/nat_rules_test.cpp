// The checks of a NAT rule and its automatic firewall rule.
#include "objects/nat_rules.h"

#include <gtest/gtest.h>

#include <tuple>

#include <functional>
#include <string>

namespace zyt::objects {
namespace {

NATRule dnat(const std::function<void(NATRule&)>& edit = {}) {
  NATRule r;
  r.kind = "dnat";
  r.translated_address = "10.0.0.5";
  if (edit) edit(r);
  return r;
}

TEST(ValidateNATRule, FillsDefaults) {
  NATRule r = dnat();
  ASSERT_FALSE(validateNATRule(r));
  EXPECT_EQ(r.protocol, "any");
  EXPECT_EQ(r.source.kind, "any");
  EXPECT_EQ(r.destination.kind, "any");

  NATRule snat;
  snat.kind = "snat";
  EXPECT_FALSE(validateNATRule(snat)) << "snat needs no translated address";
}

TEST(ValidateNATRule, RefusalsNameTheirField) {
  using Edit = std::function<void(NATRule&)>;
  const struct {
    const char* name;
    Edit edit;
    std::string message;  // "" accepts
  } cases[] = {
      {"upper-case kind", [](NATRule& r) { r.kind = "DNAT"; }, R"(invalid nat kind "DNAT")"},
      {"mixed-case kind", [](NATRule& r) { r.kind = "Dnat"; }, R"(invalid nat kind "Dnat")"},
      {"protocol", [](NATRule& r) { r.protocol = "icmp"; }, R"(invalid protocol "icmp")"},
      {"dnat without address", [](NATRule& r) { r.translated_address.clear(); },
       "translated_address required for dnat"},
      {"hairpin without address",
       [](NATRule& r) {
         r.kind = "hairpin";
         r.translated_address.clear();
       },
       "translated_address required for hairpin"},
      {"address with a prefix", [](NATRule& r) { r.translated_address = "10.0.0.0/24"; },
       "translated_address is not a valid IP"},
      {"snat with a bad address",
       [](NATRule& r) {
         r.kind = "snat";
         r.translated_address = "10.0.0.256";
       },
       "translated_address is not a valid IP"},
      {"host value", [](NATRule& r) { r.source = {"host", "", "10.0.0.1 accept", ""}; },
       R"(source value "10.0.0.1 accept" is not a valid IP address)"},
      {"network value", [](NATRule& r) { r.destination = {"network", "", "10.0.0.1", ""}; },
       R"(destination value "10.0.0.1" is not a valid network (address/prefix))"},
      {"network with host bits",
       [](NATRule& r) { r.destination = {"network", "", "10.1.2.3/16", ""}; },
       R"(destination network "10.1.2.3/16" has host bits set; use 10.1.0.0/16)"},
      {"alias source", [](NATRule& r) { r.source = {"alias", "", "", "lan10"}; },
       R"(source kind "alias" cannot be written in the NAT table, which would then translate )"
       R"(every address on that side; use a host or network endpoint)"},
      {"interface address destination",
       [](NATRule& r) { r.destination = {"iface_address", "wan0", "", ""}; },
       R"(destination kind "iface_address" cannot be written in the NAT table, which would )"
       R"(then translate every address on that side; use a host or network endpoint)"},
      {"one_to_one to a network",
       [](NATRule& r) {
         r.kind = "one_to_one";
         r.destination = {"network", "", "203.0.113.0/24", ""};
       },
       "one_to_one needs its destination to be the outside host address"},
      {"port list with blanks", [](NATRule& r) { r.dest_port = " 80 , 443,1000-2000 "; }, ""},
      {"port 0", [](NATRule& r) { r.dest_port = "0"; },
       R"(dest_port "0" must be ports 1-65535 or ranges a-b of them, separated by commas)"},
      {"port 65536", [](NATRule& r) { r.dest_port = "80,65536"; },
       R"(dest_port "80,65536" must be ports 1-65535 or ranges a-b of them, separated by commas)"},
      {"empty item", [](NATRule& r) { r.dest_port = "80,,443"; },
       R"(dest_port "80,,443" must be ports 1-65535 or ranges a-b of them, separated by commas)"},
      {"leading zero", [](NATRule& r) { r.dest_port = "0443"; },
       R"(dest_port "0443" must be ports 1-65535 or ranges a-b of them, separated by commas)"},
      {"script in the ports", [](NATRule& r) { r.dest_port = "80 } accept"; },
       R"(dest_port "80 } accept" must be ports 1-65535 or ranges a-b of them, separated by commas)"},
      {"reversed range", [](NATRule& r) { r.dest_port = "90-80"; },
       R"(dest_port "90-80" must be ports 1-65535 or ranges a-b of them, separated by commas)"},
      {"translated port list",
       [](NATRule& r) {
         r.protocol = "tcp";
         r.translated_port = "80,81";
       },
       R"(translated_port "80,81" must be one port 1-65535 or one range a-b)"},
      {"translated range",
       [](NATRule& r) {
         r.protocol = "udp";
         r.translated_port = "8080-8090";
       },
       ""},
      {"translated port without transport", [](NATRule& r) { r.translated_port = "8080"; },
       "translated_port needs protocol tcp, udp or tcp/udp"},
      {"snat writes no port",
       [](NATRule& r) {
         r.kind = "snat";
         r.translated_port = "8080";
       },
       ""},
      {"interface with a quote", [](NATRule& r) { r.interface = "eth0\""; },
       R"(interface "eth0\"" is not a valid interface name (1 to 15 letters, digits or _.-:@+))"},
      {"interface with a blank", [](NATRule& r) { r.interface = "eth 0"; },
       R"(interface "eth 0" is not a valid interface name (1 to 15 letters, digits or _.-:@+))"},
      {"IPv6 target, IPv4 source",
       [](NATRule& r) {
         r.translated_address = "2001:db8::1";
         r.source = {"host", "", "192.0.2.1", ""};
       },
       "NAT rule mixes address families: translated_address is IPv6 but source is IPv4"},
      {"IPv4 source, IPv6 destination on snat",
       [](NATRule& r) {
         r.kind = "snat";
         r.translated_address.clear();
         r.source = {"network", "", "192.0.2.0/24", ""};
         r.destination = {"network", "", "2001:db8::/32", ""};
       },
       "NAT rule mixes address families: source is IPv4 but destination is IPv6"},
      {"IPv6 throughout",
       [](NATRule& r) {
         r.translated_address = "2001:db8::1";
         r.destination = {"network", "", "2001:db8:5::/48", ""};
       },
       ""},
  };
  for (const auto& c : cases) {
    NATRule r = dnat(c.edit);
    const Error err = validateNATRule(r);
    EXPECT_EQ(err ? err.message() : "", c.message) << c.name;
  }
}

TEST(AutoFirewallRule, FromTheNATRule) {
  NATRule r = dnat([](NATRule& n) {
    n.enabled = true;
    n.position = 7;
    n.protocol = "tcp";
    n.interface = "eth0";
    n.source = {"network", "", "203.0.113.0/24", ""};
    n.translated_port = "8080-8090";
  });
  const firewall::FirewallRuleV2 a = autoFirewallRuleFor(r);
  EXPECT_TRUE(a.id.starts_with("autonat_")) << a.id;
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.position, 7);
  EXPECT_EQ(a.categories, std::vector<std::string>{"nat-auto"});
  EXPECT_EQ(a.action, "pass");
  EXPECT_TRUE(a.quick);
  EXPECT_EQ(a.direction, "in");
  EXPECT_EQ(a.ip_version, "ipv4");
  EXPECT_EQ(a.protocol, "tcp");
  EXPECT_EQ(a.description, "Auto: NAT dnat rule");
  EXPECT_EQ(a.interfaces, std::vector<std::string>{"eth0"});
  EXPECT_EQ(a.source.value, "203.0.113.0/24");
  EXPECT_EQ(a.destination.kind, "host");
  EXPECT_EQ(a.destination.value, "10.0.0.5");
  ASSERT_TRUE(a.destination_port);
  EXPECT_EQ(a.destination_port->kind, "range");
  EXPECT_EQ(a.destination_port->from, 8080);
  EXPECT_EQ(a.destination_port->to, 8090);

  r.translated_port = "8080";
  EXPECT_EQ(autoFirewallRuleFor(r).destination_port->kind, "single");
  EXPECT_EQ(autoFirewallRuleFor(r).destination_port->port, 8080);
  // A forward that keeps its port passes the port it forwards, not every
  // port of its host.
  r.translated_port.clear();
  for (const auto& [ports, kind, from] : {std::tuple{"9000", "single", 9000},
                                          std::tuple{" 7000-7010 ", "range", 7000}}) {
    r.dest_port = ports;
    const auto port = autoFirewallRuleFor(r).destination_port;
    ASSERT_TRUE(port) << ports;
    EXPECT_EQ(port->kind, kind);
    EXPECT_EQ(port->kind == "single" ? port->port : port->from, from);
  }
  r.dest_port = "80, 443";
  EXPECT_FALSE(autoFirewallRuleFor(r).destination_port) << "no one-port form";

  // A masquerade has no address to pass to; an IPv6 translation an IPv6 rule.
  NATRule masq;
  masq.kind = "snat";
  EXPECT_EQ(autoFirewallRuleFor(masq).destination.kind, "");
  EXPECT_TRUE(autoFirewallRuleFor(masq).interfaces.empty());
  EXPECT_EQ(autoFirewallRuleFor(dnat([](NATRule& n) { n.translated_address = "2001:db8::1"; }))
                .ip_version,
            "ipv6");
}

}  // namespace
}  // namespace zyt::objects
