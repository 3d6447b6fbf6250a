#include "firewall/compiler/service_matches.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "support/nft_check.h"
#include "support/firewall_builders.h"
#include "support/netns.h"

namespace zyt::firewall {
namespace {

using Strings = std::vector<std::string>;
using Edit = std::function<void(FirewallRuleV2&)>;

using test::tcpRule;

using test::single;
PortSpec range(int64_t from, int64_t to) { return {.kind = "range", .from = from, .to = to}; }
PortSpec portAlias(const std::string& name) { return {.kind = "alias", .name = name}; }

objects::Service svc(const std::string& name, const std::string& proto, const std::string& ports) {
  objects::Service s;
  s.id = "svc_" + name;
  s.name = name;
  s.protocol = proto;
  s.ports = ports;
  return s;
}

objects::ServiceGroup group(const std::string& name, const Strings& members) {
  objects::ServiceGroup g;
  g.id = "grp_" + name;
  g.name = name;
  g.members = members;
  return g;
}

FirewallConfigV2 config() {
  FirewallConfigV2 cfg;
  cfg.services = std::vector<objects::Service>{
      svc("http", "tcp", "80"),
      svc("web", "tcp", "80,443"),
      svc("https", "tcp", "443"),
      svc("dns", "tcp/udp", "53"),
      svc("smtp", "tcp", "25"),
      svc("imaps", "tcp", "993"),
      svc("dnsx", "udp", "53"),
      svc("ping", "icmp", ""),
      svc("ping6", "icmpv6", ""),
      svc("vnc", "tcp", "5900-5910"),
      svc("dup", "tcp", "1"),
      svc("dup", "udp", "2"),
      svc("noports", "tcp", ""),
      // Written by hand or restored: none of these may reach a line.
      svc("anyports", "any", "80"),
      svc("icmpports", "icmp", "7"),
      svc("badports", "tcp", "80;drop"),
      svc("octal", "tcp", "0443"),
      svc("reversed", "tcp", "90-80"),
      svc("spaced", "tcp", "80, 443"),
      svc("weird", "tcp accept", "80"),
  };
  cfg.service_groups = std::vector<objects::ServiceGroup>{
      group("mail", {"smtp", "imaps", "dnsx"}),
      group("icmponly", {"ping", "ping6"}),
      group("ghosts", {"nosuch"}),
      group("mixed", {"https", "nosuch", "dns", "ping", "vnc"}),
      group("badgrp", {"http", "badports"}),
      group("holes", {"http", "noports"}),
      group("dupg", {"http"}),
      group("dupg", {"dnsx"}),
  };
  return cfg;
}

AliasMap aliases() {
  auto alias = [](const std::string& name, const std::string& type, const Strings& entries) {
    objects::Alias a;
    a.name = name;
    a.type = type;
    a.entries = entries;
    return a;
  };
  return {{"web", alias("web", "port", {"80", "443"})},
          {"hosts", alias("hosts", "host", {"192.0.2.1"})},
          {"emptyport", alias("emptyport", "port", {})},
          {"junkport", alias("junkport", "port", {"x", "70000"})},
          {"Bad-Name", alias("Bad-Name", "port", {"80"})}};
}

TEST(ServiceMatches, MapsKeepTheLaterOfTwoNames) {
  const FirewallConfigV2 cfg = config();
  const auto services = servicesMap(cfg.services);
  EXPECT_EQ(services.at("dup").protocol, "udp");
  EXPECT_EQ(services.at("http").ports, "80");
  const auto groups = serviceGroupsMap(cfg.service_groups);
  EXPECT_EQ(groups.at("dupg").members, (Strings{"dnsx"}));
  EXPECT_TRUE(servicesMap({}).empty());
}

TEST(ServiceMatches, EffectiveServiceOverride) {
  const FirewallConfigV2 cfg = config();
  struct Case {
    const char* name;
    Edit edit;
    std::string protocol, ports;
  };
  const std::vector<Case> cases = {
      {"own protocol", {}, "tcp", ""},
      {"service",
       [](auto& r) {
         r.protocol = "any";
         r.service = "web";
       },
       "tcp", "80,443"},
      {"unknown service changes nothing", [](auto& r) { r.service = "nosuch"; }, "tcp", ""},
      {"later service of one name", [](auto& r) { r.service = "dup"; }, "udp", "2"},
      {"group: TCP ports then UDP ports",
       [](auto& r) {
         r.protocol = "any";
         r.service_group = "mail";
       },
       "tcp/udp", "25,993,53"},
      {"TCP rule takes the group's TCP members only", [](auto& r) { r.service_group = "mail"; },
       "tcp", "25,993"},
      {"group: tcp/udp member counts for both",
       [](auto& r) {
         r.protocol = "tcp/udp";
         r.service_group = "mixed";
       },
       "tcp/udp", "443,53,5900-5910,53"},
      {"TCP rule takes a tcp/udp member's ports", [](auto& r) { r.service_group = "mixed"; },
       "tcp", "443,53,5900-5910"},
      {"group of ICMP services leaves the rule's protocol",
       [](auto& r) {
         r.protocol = "udp";
         r.service_group = "icmponly";
       },
       "udp", ""},
      {"group of missing members leaves the service",
       [](auto& r) {
         r.service = "http";
         r.service_group = "ghosts";
       },
       "tcp", "80"},
      {"group wins over service",
       [](auto& r) {
         r.service = "http";
         r.service_group = "mail";
       },
       "tcp", "25,993"},
      {"an ICMP service takes no group ports",
       [](auto& r) {
         r.service = "ping";
         r.service_group = "mail";
       },
       "icmp", ""},
      {"unknown group changes nothing", [](auto& r) { r.service_group = "nosuch"; }, "tcp", ""},
      {"later group of one name",
       [](auto& r) {
         r.protocol = "any";
         r.service_group = "dupg";
       },
       "tcp/udp", "53"},
  };
  for (const auto& c : cases) {
    const ServiceOverride o = effectiveServiceOverride(tcpRule(c.edit), cfg);
    EXPECT_EQ(o.protocol, c.protocol) << c.name;
    EXPECT_EQ(o.ports, c.ports) << c.name;
  }
}

struct PortCase {
  PortSpec portSpec;
  const char* key;
  const char* protocol;
  std::string want;  // "" when not ok
};

std::vector<PortCase> portCases() {
  return {
      {single(22), "dport", "tcp", "tcp dport 22"},
      {single(65535), "sport", "udp", "udp sport 65535"},
      {range(1024, 65535), "sport", "udp", "udp sport 1024-65535"},
      {range(80, 80), "dport", "tcp", "tcp dport 80-80"},
      {range(1000, 2000), "dport", "sctp", "sctp dport 1000-2000"},
      {single(5), "dport", "dccp", "dccp dport 5"},
      {single(7), "sport", "udplite", "udplite sport 7"},
      {single(53), "dport", "tcp/udp", "th dport 53"},
      {portAlias("web"), "dport", "tcp", "tcp dport @ports_web"},
      {portAlias("web"), "sport", "tcp/udp", "th sport @ports_web"},
      {PortSpec{.kind = "any"}, "dport", "tcp", ""},
      {PortSpec{}, "dport", "tcp", ""},
      {PortSpec{.kind = "bogus", .port = 22}, "dport", "tcp", ""},
      {single(22), "dport", "any", ""},
      {single(22), "dport", "", ""},
      {single(22), "dport", "icmp", ""},
      {single(22), "dport", "esp", ""},
      {single(0), "dport", "tcp", ""},
      {single(70000), "dport", "tcp", ""},
      {single(-1), "dport", "tcp", ""},
      {range(2000, 1000), "dport", "tcp", ""},
      {range(0, 10), "dport", "tcp", ""},
      {range(10, 65536), "dport", "tcp", ""},
      {portAlias("hosts"), "dport", "tcp", ""},
      {portAlias("nosuch"), "dport", "tcp", ""},
      {portAlias("emptyport"), "dport", "tcp", ""},
      {portAlias("junkport"), "dport", "tcp", ""},
      {portAlias("Bad-Name"), "dport", "tcp", ""},
  };
}

TEST(ServiceMatches, RenderPort) {
  const AliasMap a = aliases();
  for (const auto& c : portCases()) {
    const PortPart p = renderPort(c.portSpec, c.key, c.protocol, a);
    EXPECT_EQ(p.ok(), !c.want.empty()) << c.want << " " << c.portSpec.kind << " " << c.protocol;
    EXPECT_EQ(p.value, c.want) << c.portSpec.kind << " " << c.protocol;
  }
}

struct PartsCase {
  const char* name;
  Edit edit;
  const char* family;
  bool rendered;
  Strings parts;        // when rendered
  std::string field;    // of the refusal, "" for a silent one
  std::string mention;  // a text the refusal reason must contain
};

std::vector<PartsCase> partsCases() {
  return {
      // ---- lines -------------------------------------------------------
      {"tcp, destination port",
       [](auto& r) { r.destination_port = single(22); },
       "ip",
       true,
       {"meta l4proto tcp", "tcp dport 22"}},
      {"tcp/udp, destination port",
       [](auto& r) {
         r.protocol = "tcp/udp";
         r.destination_port = single(53);
       },
       "ip",
       true,
       {"meta l4proto { tcp, udp }", "th dport 53"}},
      {"sctp, range",
       [](auto& r) {
         r.protocol = "sctp";
         r.destination_port = range(1000, 2000);
       },
       "ip6",
       true,
       {"meta l4proto sctp", "sctp dport 1000-2000"}},
      {"udp, both ports",
       [](auto& r) {
         r.protocol = "udp";
         r.source_port = single(68);
         r.destination_port = range(67, 68);
       },
       "ip",
       true,
       {"meta l4proto udp", "udp sport 68", "udp dport 67-68"}},
      {"port of kind any",
       [](auto& r) { r.destination_port = PortSpec{.kind = "any"}; },
       "ip",
       true,
       {"meta l4proto tcp"}},
      {"port of kind any under any",
       [](auto& r) {
         r.protocol = "any";
         r.source_port = PortSpec{.kind = "any"};
       },
       "ip",
       true,
       {}},
      {"service replaces the destination port",
       [](auto& r) {
         r.service = "web";
         r.source_port = range(1024, 65535);
         r.destination_port = single(8080);
       },
       "ip",
       true,
       {"meta l4proto tcp", "tcp dport { 80,443 }", "tcp sport 1024-65535"}},
      {"service under protocol any",
       [](auto& r) {
         r.protocol = "any";
         r.service = "vnc";
       },
       "ip6",
       true,
       {"meta l4proto tcp", "tcp dport { 5900-5910 }"}},
      {"service ignores an unusable destination port",
       [](auto& r) {
         r.service = "http";
         r.destination_port = single(0);
       },
       "ip",
       true,
       {"meta l4proto tcp", "tcp dport { 80 }"}},
      {"tcp/udp service",
       [](auto& r) { r.service = "dns"; },
       "ip",
       true,
       {"meta l4proto { tcp, udp }", "th dport { 53 }"}},
      {"service group",
       [](auto& r) {
         r.protocol = "any";
         r.service_group = "mail";
       },
       "ip",
       true,
       {"meta l4proto . th dport { tcp . 25, tcp . 993, udp . 53 }"}},
      {"service group under a TCP rule",
       [](auto& r) { r.service_group = "mail"; },
       "ip",
       true,
       {"meta l4proto tcp", "tcp dport { 25,993 }"}},
      {"service group with duplicates and ranges",
       [](auto& r) {
         r.protocol = "tcp/udp";
         r.service_group = "mixed";
       },
       "ip",
       true,
       {"meta l4proto . th dport { tcp . 53, tcp . 443, tcp . 5900-5910, udp . 53 }"}},
      {"service group of UDP members under any protocol",
       [](auto& r) {
         r.protocol = "any";
         r.service_group = "dupg";
       },
       "ip",
       true,
       {"meta l4proto . th dport { udp . 53 }"}},
      {"ICMP service", [](auto& r) { r.service = "ping"; }, "ip", true, {"ip protocol icmp"}},
      {"port alias",
       [](auto& r) { r.destination_port = portAlias("web"); },
       "ip",
       true,
       {"meta l4proto tcp", "tcp dport @ports_web"}},
      {"port alias as source, tcp/udp",
       [](auto& r) {
         r.protocol = "tcp/udp";
         r.source_port = portAlias("web");
       },
       "ip",
       true,
       {"meta l4proto { tcp, udp }", "th sport @ports_web"}},
      {"flags set",
       [](auto& r) {
         r.tcp_flags = {"syn", "ack"};
       },
       "ip",
       true,
       {"meta l4proto tcp", "tcp flags syn,ack / syn,ack"}},
      {"one flag set", [](auto& r) { r.tcp_flags = {"syn"}; }, "ip", true,
       {"meta l4proto tcp", "tcp flags & (syn) == syn"}},
      {"one flag given twice", [](auto& r) { r.tcp_flags = {"cwr", "cwr"}; }, "ip", true,
       {"meta l4proto tcp", "tcp flags cwr,cwr / cwr,cwr"}},
      {"one flag set, one clear",
       [](auto& r) { r.tcp_flags = {"ack", "!fin"}; }, "ip", true,
       {"meta l4proto tcp", "tcp flags ack / ack,fin"}},
      {"flags set and clear",
       [](auto& r) {
         r.tcp_flags = {"syn", "!ack", "!rst"};
       },
       "ip",
       true,
       {"meta l4proto tcp", "tcp flags syn / syn,ack,rst"}},
      {"flags clear only",
       [](auto& r) { r.tcp_flags = {"!syn"}; },
       "ip",
       true,
       {"meta l4proto tcp", "tcp flags & (syn) == 0"}},
      {"flags clear only, several",
       [](auto& r) {
         r.tcp_flags = {"!fin", "!syn", "!rst", "!psh", "!ack", "!urg", "!ecn", "!cwr"};
       },
       "ip",
       true,
       {"meta l4proto tcp", "tcp flags & (fin | syn | rst | psh | ack | urg | ecn | cwr) == 0"}},
      {"flags after ports",
       [](auto& r) {
         r.destination_port = single(443);
         r.tcp_flags = {"syn", "!ack"};
       },
       "ip",
       true,
       {"meta l4proto tcp", "tcp dport 443", "tcp flags syn / syn,ack"}},
      // Flags and ICMP types name their protocol: under another one the rule
      // would match none of them, and every packet without them.
      {"flags on udp are refused",
       [](auto& r) {
         r.protocol = "udp";
         r.tcp_flags = {"syn"};
       },
       "ip",
       false,
       {},
       "tcp flags",
       "\"udp\""},
      {"flags under any imply tcp",
       [](auto& r) {
         r.protocol = "any";
         r.tcp_flags = {"syn", "!ack"};
       },
       "ip6",
       true,
       {"meta l4proto tcp", "tcp flags syn / syn,ack"}},
      {"ICMP types on tcp are refused",
       [](auto& r) { r.icmp_types = {"echo-request"}; },
       "ip",
       false,
       {},
       "icmp types",
       "\"tcp\""},
      {"ICMP types and flags together are refused",
       [](auto& r) {
         r.protocol = "any";
         r.icmp_types = {"echo-request"};
         r.tcp_flags = {"syn"};
       },
       "ip",
       false,
       {},
       "icmp types",
       "together"},
      {"ICMP types",
       [](auto& r) {
         r.protocol = "icmp";
         r.icmp_types = {"echo-request", "echo-reply", "3"};
       },
       "ip",
       true,
       {"ip protocol icmp", "icmp type { echo-request, echo-reply, 3 }"}},
      {"ICMPv6 types",
       [](auto& r) {
         r.protocol = "icmpv6";
         r.icmp_types = {"nd-neighbor-solicit", "128", "mld2-listener-report"};
       },
       "ip6",
       true,
       {"ip6 nexthdr icmpv6", "icmpv6 type { nd-neighbor-solicit, 128, mld2-listener-report }"}},
      {"ICMPv6 without types",
       [](auto& r) { r.protocol = "icmpv6"; },
       "ip6",
       true,
       {"ip6 nexthdr icmpv6"}},
      {"ICMP types under any imply ICMP",
       [](auto& r) {
         r.protocol = "any";
         r.icmp_types = {"echo-request"};
       },
       "ip",
       true,
       {"ip protocol icmp", "icmp type { echo-request }"}},
      {"ICMP types under any imply ICMPv6 in IPv6",
       [](auto& r) {
         r.protocol = "any";
         r.icmp_types = {"echo-request"};
       },
       "ip6",
       true,
       {"ip6 nexthdr icmpv6", "icmpv6 type { echo-request }"}},
      {"empty protocol", [](auto& r) { r.protocol = ""; }, "ip", true, {}},
      {"esp", [](auto& r) { r.protocol = "esp"; }, "ip", true, {"meta l4proto esp"}},
      {"ah", [](auto& r) { r.protocol = "ah"; }, "ip6", true, {"meta l4proto ah"}},
      {"gre", [](auto& r) { r.protocol = "gre"; }, "ip", true, {"meta l4proto gre"}},
      {"igmp", [](auto& r) { r.protocol = "igmp"; }, "ip", true, {"meta l4proto igmp"}},
      {"ospf", [](auto& r) { r.protocol = "ospf"; }, "ip", true, {"meta l4proto ospf"}},

      // ---- no line, nothing to report -----------------------------------
      {"unknown service", [](auto& r) { r.service = "nosuch"; }, "ip", false},
      {"unknown group", [](auto& r) { r.service_group = "nosuch"; }, "ip", false},
      {"unknown port alias", [](auto& r) { r.destination_port = portAlias("nosuch"); }, "ip",
       false},
      {"address alias as port", [](auto& r) { r.source_port = portAlias("hosts"); }, "ip", false},
      {"dangling port alias beside a service",
       [](auto& r) {
         r.service = "http";
         r.destination_port = portAlias("nosuch");
       },
       "ip", false},
      {"ICMP in IPv6", [](auto& r) { r.protocol = "icmp"; }, "ip6", false},
      {"ICMPv6 in IPv4",
       [](auto& r) {
         r.protocol = "icmpv6";
         r.icmp_types = {"bogus"};
       },
       "ip", false},
      {"ICMP service in IPv6", [](auto& r) { r.service = "ping"; }, "ip6", false},

      // ---- refusals -----------------------------------------------------
      {"unknown protocol",
       [](auto& r) { r.protocol = "tcp accept"; },
       "ip",
       false,
       {},
       "protocol",
       "\"tcp accept\""},
      {"upper-case protocol",
       [](auto& r) { r.protocol = "TCP"; },
       "ip",
       false,
       {},
       "protocol",
       "\"TCP\""},
      // Without its ports the rule would match every port.
      {"group of missing members, even beside a service",
       [](auto& r) {
         r.service = "http";
         r.service_group = "ghosts";
       },
       "ip",
       false,
       {},
       "service group",
       "service group \"ghosts\" lists no existing service"},
      {"service with an unknown protocol",
       [](auto& r) { r.service = "weird"; },
       "ip",
       false,
       {},
       "service",
       "\"tcp accept\""},
      {"service of protocol any with ports",
       [](auto& r) { r.service = "anyports"; },
       "ip",
       false,
       {},
       "service",
       "\"any\""},
      {"ICMP service with ports",
       [](auto& r) { r.service = "icmpports"; },
       "ip",
       false,
       {},
       "service",
       "\"icmp\""},
      {"service port entry with a statement",
       [](auto& r) { r.service = "badports"; },
       "ip",
       false,
       {},
       "service",
       "\"80;drop\""},
      {"service port with a leading zero",
       [](auto& r) { r.service = "octal"; },
       "ip",
       false,
       {},
       "service",
       "\"0443\""},
      {"service with a reversed range",
       [](auto& r) { r.service = "reversed"; },
       "ip",
       false,
       {},
       "service",
       "\"90-80\""},
      {"service ports with blanks",
       [](auto& r) { r.service = "spaced"; },
       "ip",
       false,
       {},
       "service",
       "\" 443\""},
      {"group of ICMP services gives a TCP rule no port",
       [](auto& r) {
         r.service_group = "icmponly";
         r.destination_port = single(22);
       },
       "ip",
       false,
       {},
       "service group",
       "no TCP member"},
      {"group without a member of the rule's protocol",
       [](auto& r) {
         r.protocol = "udp";
         r.service_group = "holes";
       },
       "ip",
       false,
       {},
       "service group",
       "no UDP member"},
      {"group member with bad ports",
       [](auto& r) { r.service_group = "badgrp"; },
       "ip",
       false,
       {},
       "service group",
       "\"badports\""},
      {"group member without ports",
       [](auto& r) { r.service_group = "holes"; },
       "ip",
       false,
       {},
       "service group",
       "\"holes\""},
      {"port under protocol any",
       [](auto& r) {
         r.protocol = "any";
         r.destination_port = single(22);
       },
       "ip",
       false,
       {},
       "destination port",
       "\"any\""},
      {"port under ICMP",
       [](auto& r) {
         r.protocol = "icmp";
         r.source_port = single(22);
       },
       "ip",
       false,
       {},
       "source port",
       "\"icmp\""},
      {"port under esp",
       [](auto& r) {
         r.protocol = "esp";
         r.destination_port = range(1, 2);
       },
       "ip",
       false,
       {},
       "destination port",
       "\"esp\""},
      {"port alias under empty protocol",
       [](auto& r) {
         r.protocol = "";
         r.destination_port = portAlias("web");
       },
       "ip",
       false,
       {},
       "destination port",
       "protocol \"\""},
      {"port under an ICMP service",
       [](auto& r) {
         r.service = "ping";
         r.source_port = single(7);
       },
       "ip",
       false,
       {},
       "source port",
       "\"icmp\""},
      {"port out of range",
       [](auto& r) { r.destination_port = single(70000); },
       "ip",
       false,
       {},
       "destination port",
       "70000"},
      {"port zero",
       [](auto& r) { r.source_port = single(0); },
       "ip",
       false,
       {},
       "source port",
       "source port 0"},
      {"reversed range",
       [](auto& r) { r.destination_port = range(2000, 1000); },
       "ip",
       false,
       {},
       "destination port",
       "2000-1000"},
      {"unknown port kind",
       [](auto& r) { r.destination_port = PortSpec{.kind = "list"}; },
       "ip",
       false,
       {},
       "destination port",
       "\"list\""},
      {"port alias without entries",
       [](auto& r) { r.destination_port = portAlias("emptyport"); },
       "ip",
       false,
       {},
       "destination port",
       "no usable port entries"},
      {"port alias without usable entries",
       [](auto& r) { r.source_port = portAlias("junkport"); },
       "ip",
       false,
       {},
       "source port",
       "no usable port entries"},
      {"port alias whose name cannot be a set",
       [](auto& r) { r.destination_port = portAlias("Bad-Name"); },
       "ip",
       false,
       {},
       "destination port",
       "cannot appear in a ruleset"},
      {"unknown flag",
       [](auto& r) {
         r.tcp_flags = {"syn", "SYN"};
       },
       "ip",
       false,
       {},
       "tcp flags",
       "\"SYN\""},
      {"flag with a statement",
       [](auto& r) { r.tcp_flags = {"syn accept"}; },
       "ip",
       false,
       {},
       "tcp flags",
       "\"syn accept\""},
      {"bare negation",
       [](auto& r) { r.tcp_flags = {"!"}; },
       "ip",
       false,
       {},
       "tcp flags",
       "\"!\""},
      {"flag set and clear",
       [](auto& r) {
         r.tcp_flags = {"syn", "!syn"};
       },
       "ip",
       false,
       {},
       "tcp flags",
       "both as set and as clear"},
      {"flags on tcp/udp",
       [](auto& r) {
         r.protocol = "tcp/udp";
         r.tcp_flags = {"syn"};
       },
       "ip",
       false,
       {},
       "tcp flags",
       "both TCP and UDP"},
      {"flags on a tcp/udp group",
       [](auto& r) {
         r.protocol = "any";
         r.service_group = "mail";
         r.tcp_flags = {"!syn"};
       },
       "ip",
       false,
       {},
       "tcp flags",
       "both TCP and UDP"},
      {"ICMP type in capitals",
       [](auto& r) {
         r.protocol = "icmp";
         r.icmp_types = {"Echo-Request"};
       },
       "ip",
       false,
       {},
       "icmp types",
       "\"Echo-Request\""},
      {"ICMPv6 name under ICMP",
       [](auto& r) {
         r.protocol = "icmp";
         r.icmp_types = {"nd-neighbor-solicit"};
       },
       "ip",
       false,
       {},
       "icmp types",
       "ICMP type"},
      {"ICMP type with a leading zero",
       [](auto& r) {
         r.protocol = "icmp";
         r.icmp_types = {"08"};
       },
       "ip",
       false,
       {},
       "icmp types",
       "\"08\""},
      {"ICMP type above 255",
       [](auto& r) {
         r.protocol = "icmpv6";
         r.icmp_types = {"echo-request", "256"};
       },
       "ip6",
       false,
       {},
       "icmp types",
       "ICMPv6 type \"256\""},
      {"ICMPv6 type with a statement",
       [](auto& r) {
         r.protocol = "icmpv6";
         r.icmp_types = {"echo-request } accept"};
       },
       "ip6",
       false,
       {},
       "icmp types",
       "accept"},
  };
}

TEST(ServiceMatches, ProtoPortParts) {
  const FirewallConfigV2 cfg = config();
  const AliasMap a = aliases();
  for (const auto& c : partsCases()) {
    const ProtoPortParts p = protoPortParts(tcpRule(c.edit), c.family, cfg, a);
    EXPECT_EQ(p.ok(), c.rendered) << c.name;
    EXPECT_EQ(p.value, c.rendered ? c.parts : Strings{}) << c.name;
    EXPECT_EQ(p.field(), c.field) << c.name;
    EXPECT_EQ(!p.reason().empty(), !c.field.empty()) << c.name;
    if (!c.mention.empty()) {
      EXPECT_NE(p.reason().find(c.mention), std::string::npos)
          << c.name << ": " << p.reason();
    }
    if (!p.reason().empty()) {
      EXPECT_EQ(p.reason().back(), '.') << c.name;
    }
  }
}

TEST(ServiceMatches, RefusalReasonsReadAsSentences) {
  const FirewallConfigV2 cfg = config();
  const AliasMap a = aliases();
  EXPECT_EQ(protoPortParts(tcpRule([](auto& r) {
                             r.protocol = "any";
                             r.destination_port = single(22);
                           }),
                           "ip", cfg, a)
                .reason(),
            "the destination port is set, but protocol \"any\" has no port to match it on; the "
            "rule is not rendered rather than matching every port.");
  EXPECT_EQ(
      protoPortParts(tcpRule([](auto& r) { r.service_group = "badgrp"; }), "ip", cfg, a).reason(),
      "service group \"badgrp\" has the port entry \"80;drop\" (from service "
      "\"badports\"), which is not a port from 1 to 65535 or a low-high range of them, so "
      "the rule is not rendered.");
  EXPECT_EQ(
      protoPortParts(tcpRule([](auto& r) { r.service = "anyports"; }), "ip", cfg, a).reason(),
      "service \"anyports\" lists the ports \"80\" under protocol \"any\", which has no "
      "port to match them on; the rule is not rendered rather than matching every port.");
}

TEST(ServiceMatches, AllowLists) {
  for (const char* f : {"fin", "syn", "rst", "psh", "ack", "urg", "ecn", "cwr", "!syn", "!cwr"}) {
    EXPECT_TRUE(validTcpFlagEntry(f)) << f;
  }
  for (const char* f : {"", "!", "!!syn", "SYN", "syn ", "syn,ack", "0x02", "syn|ack"}) {
    EXPECT_FALSE(validTcpFlagEntry(f)) << f;
  }

  for (const char* t : {"echo-request", "address-mask-reply", "0", "8", "255"}) {
    EXPECT_TRUE(validIcmpTypeEntry("icmp", t)) << t;
  }
  for (const char* t : {"nd-neighbor-solicit", "mld-listener-reduction", "0", "143", "255"}) {
    EXPECT_TRUE(validIcmpTypeEntry("icmpv6", t)) << t;
  }
  for (const char* t : {"", "256", "08", "-1", "0x8", "echo", "nd-router-advert"}) {
    EXPECT_FALSE(validIcmpTypeEntry("icmp", t)) << t;
  }
  EXPECT_FALSE(validIcmpTypeEntry("icmpv6", "source-quench"));
  EXPECT_FALSE(validIcmpTypeEntry("tcp", "echo-request"));

  for (const char* p : {"1", "80", "65535", "1-65535", "80-80", "5900-5910"}) {
    EXPECT_TRUE(validServicePortEntry(p)) << p;
  }
  for (const char* p : {"", "0", "65536", "080", "90-80", "0-10", "1-65536", "80-", "-80",
                        "80-90-100", " 80", "80 ", "+80", "8O", "100000"}) {
    EXPECT_FALSE(validServicePortEntry(p)) << p;
  }
}

// ---- judged by nft -----------------------------------------------------------

// Why nft refuses the lines in a minimal table, or "".
std::string nftRefusal(const Strings& lines) {
  return test::nftCheckRefusal(test::nftTable(
      "t", {"set ports_web { type inet_service; flags interval; elements = { 80, 443 } }"},
      {{"input", lines}}));
}

class ServiceMatchesNft : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(test::enterPrivateNetns(&why)) << why;
  }
};

TEST_F(ServiceMatchesNft, EveryPartShapeLoads) {
  const FirewallConfigV2 cfg = config();
  const AliasMap a = aliases();
  Strings lines;
  for (const auto& c : partsCases()) {
    const ProtoPortParts p = protoPortParts(tcpRule(c.edit), c.family, cfg, a);
    if (!p.ok() || p.value.empty()) continue;
    lines.push_back(text::join(p.value, " ") + " counter accept comment " + text::quote(c.name));
  }
  for (const auto& c : portCases()) {
    if (c.want.empty()) continue;
    const std::string proto = std::string(c.protocol) == "tcp/udp"
                                  ? "meta l4proto { tcp, udp }"
                                  : "meta l4proto " + std::string(c.protocol);
    lines.push_back(proto + " " + renderPort(c.portSpec, c.key, c.protocol, a).value + " accept");
  }
  ASSERT_GT(lines.size(), 30u);
  EXPECT_EQ(nftRefusal(lines), "");
}

// The raw forms the refusals and mended forms above stand in for, so the test
// notices when nft changes its mind.
TEST_F(ServiceMatchesNft, RawFormsThatNftRefuses) {
  for (const std::string& line : Strings{
           "meta l4proto tcp tcp flags  / syn accept",
           "meta l4proto tcp tcp flags syn / syn accept",
           "meta l4proto { tcp, udp } tcp flags syn / syn accept",
           "any dport { 80 } accept",
           "icmp dport { 7 } accept",
           "meta l4proto tcp tcp dport { 70000 } accept",
           "meta l4proto tcp tcp dport 90-80 accept",
           "ip protocol icmp icmp type { Echo-Request } accept",
           "ip protocol icmp icmp type { 08 } accept",
           "meta l4proto tcp tcp dport @ports_missing accept",
       }) {
    EXPECT_NE(nftRefusal({line}), "") << line;
  }
}

}  // namespace
}  // namespace zyt::firewall
