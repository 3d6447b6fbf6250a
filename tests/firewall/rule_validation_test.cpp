#include "firewall/rule_validation.h"

#include <gtest/gtest.h>

#include <limits>

#include <functional>
#include <string>

#include "support/firewall_builders.h"

namespace zyt::firewall {
namespace {

AliasesByName testAliases() {
  AliasesByName m;
  for (const auto& [name, type] : {std::pair{"lan_hosts", "host"}, {"nets", "network"},
                                   {"feed", "url_table"}, {"site", "fqdn"}, {"de", "geo"},
                                   {"web", "port"}, {"macs", "mac"}}) {
    m[name] = type;
  }
  return m;
}

SchedulesById testSchedules() {
  objects::Schedule s;
  s.id = "sched_1";
  s.name = "office hours";
  return {{s.id, s}};
}

FirewallRuleV2 baseRule() {
  FirewallRuleV2 r;
  r.id = "r1";
  r.action = "pass";
  r.direction = "in";
  r.ip_version = "ipv4";
  r.protocol = "tcp";
  r.source.kind = "any";
  r.destination.kind = "any";
  return r;
}

Endpoint ep(std::string kind, std::string value = "", std::string iface = "",
            std::string name = "") {
  return Endpoint{std::move(kind), std::move(iface), std::move(value), std::move(name)};
}

using test::single;
PortSpec range(int64_t from, int64_t to) { return PortSpec{"range", 0, from, to, ""}; }
PortSpec portAlias(std::string name) { return PortSpec{"alias", 0, 0, 0, std::move(name)}; }

const std::string kIfaceHint = ": use 1 to 15 letters, digits or _.-:@+";
const std::string kDscpHint = " (want cs0-cs7, af11-af43, ef, be, lephb, va or 0-63)";

TEST(RuleValidation, MessagesInCheckOrder) {
  struct Case {
    const char* name;
    std::function<void(FirewallRuleV2&)> edit;
    std::string want;  // "" passes
  };
  const Case cases[] = {
      {"valid rule", [](FirewallRuleV2&) {}, ""},
      {"allow is not an action", [](auto& r) { r.action = "allow"; },
       R"(invalid action "allow" (want pass|block|reject))"},
      {"web_server_protect passes though not listed",
       [](auto& r) { r.action = "web_server_protect"; }, ""},
      {"empty action", [](auto& r) { r.action = ""; },
       R"(invalid action "" (want pass|block|reject))"},
      {"action quoted with escapes", [](auto& r) { r.action = "a\"b"; },
       R"(invalid action "a\"b" (want pass|block|reject))"},
      {"direction up", [](auto& r) { r.direction = "up"; }, R"(invalid direction "up")"},
      {"empty direction is refused", [](auto& r) { r.direction = ""; }, R"(invalid direction "")"},
      {"ip version", [](auto& r) { r.ip_version = "v4"; }, R"(invalid ip_version "v4")"},
      {"protocol in capitals", [](auto& r) { r.protocol = "TCP"; }, R"(invalid protocol "TCP")"},
      {"action before direction", [](auto& r) { r.action = "x", r.direction = "y"; },
       R"(invalid action "x" (want pass|block|reject))"},
      // Endpoints.
      {"host out of range", [](auto& r) { r.source = ep("host", "10.0.0.300"); },
       R"(source: invalid host "10.0.0.300")"},
      {"host with a prefix", [](auto& r) { r.destination = ep("host", "10.0.0.1/32"); },
       R"(destination: invalid host "10.0.0.1/32")"},
      {"host with a zone", [](auto& r) { r.source = ep("host", "fe80::1%eth0"); },
       R"(source: invalid host "fe80::1%eth0")"},
      {"IPv6 host", [](auto& r) { r.source = ep("host", "2001:db8::1"); }, ""},
      {"network without a prefix", [](auto& r) { r.destination = ep("network", "10.0.0.0"); },
       R"(destination: invalid CIDR "10.0.0.0")"},
      {"network with host bits", [](auto& r) { r.destination = ep("network", "10.0.0.1/8"); }, ""},
      {"network prefix too long", [](auto& r) { r.destination = ep("network", "10.0.0.0/33"); },
       R"(destination: invalid CIDR "10.0.0.0/33")"},
      {"MAC of 8 bytes", [](auto& r) { r.source = ep("mac", "02:00:5e:10:00:00:00:01"); },
       R"(source: "02:00:5e:10:00:00:00:01" is a 8-byte hardware address; an Ethernet MAC )"
       "match is 6 bytes"},
      {"MAC of 20 bytes",
       [](auto& r) {
         r.source = ep("mac",
                       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01");
       },
       R"(source: "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01" is a )"
       "20-byte hardware address; an Ethernet MAC match is 6 bytes"},
      {"MAC not hexadecimal", [](auto& r) { r.source = ep("mac", "zz:bb:cc:dd:ee:ff"); },
       R"(source: invalid MAC address "zz:bb:cc:dd:ee:ff")"},
      {"MAC in the dotted form", [](auto& r) { r.source = ep("mac", "aabb.ccdd.eeff"); }, ""},
      {"unknown kind", [](auto& r) { r.source = ep("bogus"); }, R"(source: invalid kind "bogus")"},
      {"unknown alias", [](auto& r) { r.destination = ep("alias", "", "", "nope"); },
       R"(destination: unknown alias "nope")"},
      {"port alias as address", [](auto& r) { r.source = ep("alias", "", "", "web"); },
       R"(source: alias "web" is type port, not usable as address)"},
      {"mac alias as address", [](auto& r) { r.source = ep("alias", "", "", "macs"); },
       R"(source: alias "macs" is type mac, not usable as address)"},
      {"address alias types",
       [](auto& r) {
         r.source = ep("alias", "", "", "feed");
         r.destination = ep("alias", "", "", "de");
         r.exclude_source = ep("alias", "", "", "site");
         r.exclude_destination = ep("alias", "", "", "nets");
       },
       ""},
      {"iface_network without iface",
       [](auto& r) { r.exclude_destination = ep("iface_network"); },
       "exclude_destination: iface required for iface_network"},
      {"iface_address without iface", [](auto& r) { r.source = ep("iface_address"); },
       "source: iface required for iface_address"},
      {"interface need not exist",
       [](auto& r) { r.source = ep("iface_address", "", "nosuch0"); }, ""},
      {"fields a kind does not use are not looked at",
       [](auto& r) {
         r.source = ep("any", "junk", "bad name\"", "junk");
         r.destination = ep("this_firewall", "junk");
       },
       ""},
      {"source before destination",
       [](auto& r) {
         r.source = ep("host", "x");
         r.destination = ep("host", "y");
       },
       R"(source: invalid host "x")"},
      {"exclude_source before exclude_destination",
       [](auto& r) {
         r.exclude_source = ep("network", "x");
         r.exclude_destination = ep("network", "y");
       },
       R"(exclude_source: invalid CIDR "x")"},
      {"endpoints before ports",
       [](auto& r) {
         r.destination = ep("host", "x");
         r.source_port = single(0);
       },
       R"(destination: invalid host "x")"},
      // Ports.
      {"port 0", [](auto& r) { r.destination_port = single(0); },
       "destination_port: port out of range"},
      {"port 65536", [](auto& r) { r.destination_port = single(65536); },
       "destination_port: port out of range"},
      {"port 65535", [](auto& r) { r.destination_port = single(65535); }, ""},
      {"reversed range", [](auto& r) { r.destination_port = range(2000, 1000); },
       "destination_port: bad port range"},
      {"range from 0", [](auto& r) { r.source_port = range(0, 10); },
       "source_port: bad port range"},
      {"range to 65536", [](auto& r) { r.source_port = range(1, 65536); },
       "source_port: bad port range"},
      {"one-port range", [](auto& r) { r.source_port = range(80, 80); }, ""},
      {"empty port kind", [](auto& r) { r.source_port = PortSpec{}; },
       R"(source_port: invalid port kind "")"},
      {"unknown port alias", [](auto& r) { r.destination_port = portAlias("x"); },
       R"(destination_port: unknown port alias "x")"},
      {"address alias as port", [](auto& r) { r.destination_port = portAlias("lan_hosts"); },
       R"(destination_port: alias "lan_hosts" is not a port alias)"},
      {"port alias", [](auto& r) { r.destination_port = portAlias("web"); }, ""},
      {"source port before destination port",
       [](auto& r) {
         r.source_port = single(0);
         r.destination_port = single(0);
       },
       "source_port: port out of range"},
      {"ports under protocol any",
       [](auto& r) {
         r.protocol = "any";
         r.destination_port = PortSpec{"any"};
       },
       "ports require protocol tcp, udp, tcp/udp, or sctp"},
      {"no port under protocol any", [](auto& r) { r.protocol = "any"; }, ""},
      {"ports under sctp",
       [](auto& r) {
         r.protocol = "sctp";
         r.destination_port = range(1000, 2000);
       },
       ""},
      {"ports under tcp/udp",
       [](auto& r) {
         r.protocol = "tcp/udp";
         r.source_port = single(53);
       },
       ""},
      // Schedules.
      {"schedule by name", [](auto& r) { r.schedule = "office hours"; },
       R"(unknown schedule "office hours")"},
      {"schedule by id", [](auto& r) { r.schedule = "sched_1"; }, ""},
      {"schedule before the protocol-versus-ports check",
       [](auto& r) {
         r.schedule = "sched_9";
         r.protocol = "icmp";
         r.destination_port = single(22);
       },
       R"(unknown schedule "sched_9")"},
      {"port checks before the schedule",
       [](auto& r) {
         r.schedule = "sched_9";
         r.destination_port = single(0);
       },
       "destination_port: port out of range"},
      // Values that reach the ruleset unquoted or inside quotes.
      {"interface name that would break out of quotes",
       [](auto& r) { r.interfaces = {"eth0", "eth0\" } accept #"}; },
       R"(interfaces: invalid interface name "eth0\" } accept #")" + kIfaceHint},
      {"interface name too long", [](auto& r) { r.interfaces = {"abcdefghijklmnop"}; },
       R"(interfaces: invalid interface name "abcdefghijklmnop")" + kIfaceHint},
      {"empty interface name", [](auto& r) { r.interfaces = {""}; },
       R"(interfaces: invalid interface name "")" + kIfaceHint},
      {"interface names", [](auto& r) { r.interfaces = {"eth0", "wg0", "br-lan.10"}; }, ""},
      {"endpoint interface name",
       [](auto& r) { r.destination = ep("iface_network", "", "eth0 eth1"); },
       R"(destination: invalid interface name "eth0 eth1")" + kIfaceHint},
      {"exclusion interface name",
       [](auto& r) { r.exclude_source = ep("iface_address", "", "a\\b"); },
       R"(exclude_source: invalid interface name "a\\b")" + kIfaceHint},
      {"tcp flags", [](auto& r) { r.tcp_flags = {"syn", "!ack", "!rst", "ecn", "cwr"}; }, ""},
      {"tcp flag that is not one", [](auto& r) { r.tcp_flags = {"syn", "syn }"}; },
       R"(tcp_flags: invalid flag "syn }" (want fin, syn, rst, psh, ack, urg, ecn or cwr, )"
       "optionally with a leading !)"},
      {"bare bang", [](auto& r) { r.tcp_flags = {"!"}; },
       R"(tcp_flags: invalid flag "!" (want fin, syn, rst, psh, ack, urg, ecn or cwr, )"
       "optionally with a leading !)"},
      {"flag in capitals", [](auto& r) { r.tcp_flags = {"SYN"}; },
       R"(tcp_flags: invalid flag "SYN" (want fin, syn, rst, psh, ack, urg, ecn or cwr, )"
       "optionally with a leading !)"},
      {"ICMP types",
       [](auto& r) {
         r.protocol = "icmp";
         r.icmp_types = {"echo-request", "echo-reply", "0", "255"};
       },
       ""},
      {"ICMPv6 name under icmp",
       [](auto& r) {
         r.protocol = "icmp";
         r.icmp_types = {"nd-neighbor-solicit"};
       },
       R"(icmp_types: invalid ICMP type "nd-neighbor-solicit" (want a type name or 0-255))"},
      {"ICMPv6 types",
       [](auto& r) {
         r.protocol = "icmpv6";
         r.icmp_types = {"nd-neighbor-solicit", "packet-too-big"};
       },
       ""},
      {"ICMP number out of range",
       [](auto& r) {
         r.protocol = "icmpv6";
         r.icmp_types = {"256"};
       },
       R"(icmp_types: invalid ICMPv6 type "256" (want a type name or 0-255))"},
      {"ICMP number with a leading zero",
       [](auto& r) {
         r.protocol = "icmp";
         r.icmp_types = {"08"};
       },
       R"(icmp_types: invalid ICMP type "08" (want a type name or 0-255))"},
      {"ICMP types under another protocol: either family's names",
       [](auto& r) {
         r.protocol = "any";
         r.icmp_types = {"echo-request", "nd-router-advert", "address-mask-reply"};
       },
       ""},
      {"ICMP type that is no name",
       [](auto& r) {
         r.protocol = "any";
         r.icmp_types = {"echo-request }"};
       },
       R"(icmp_types: invalid ICMP type "echo-request }" (want a type name or 0-255))"},
      {"ct states",
       [](auto& r) { r.state_match = {"new", "established", "related", "invalid", "untracked"}; },
       ""},
      {"ct state in capitals", [](auto& r) { r.state_match = {"new", "NEW"}; },
       R"(state_match: invalid connection state "NEW" (want new, established, related, )"
       "invalid or untracked)"},
      {"source operating systems, any case",
       [](auto& r) { r.source_os = "Windows"; }, ""},
      {"a source operating system the compiler cannot test",
       [](auto& r) { r.source_os = "amiga"; },
       R"(source_os: unknown operating system "amiga" (want linux, windows or bsd))"},
      {"DSCP values",
       [](auto& r) {
         r.dscp = "af41";
         r.set_dscp = "63";
       },
       ""},
      {"DSCP match out of range", [](auto& r) { r.dscp = "64"; },
       R"(dscp: invalid DSCP value "64")" + kDscpHint},
      {"DSCP rewrite that is no name", [](auto& r) { r.set_dscp = "af99"; },
       R"(set_dscp: invalid DSCP value "af99")" + kDscpHint},
      {"the largest numbers nft holds",
       [](auto& r) {
         r.max_states = 4294967295;
         r.max_src_conn = 4294967295;
         r.max_established = 4294967295;
         r.max_src_conn_rate = std::numeric_limits<int64_t>::max();
         r.state_timeout = 4294967;
       },
       ""},
      {"negative numbers are unset", [](auto& r) { r.max_states = -1; r.state_timeout = -5; },
       ""},
      {"a count nft would wrap to 0", [](auto& r) { r.max_states = 4294967296; },
       "max_states: 4294967296 out of range (want at most 4294967295)"},
      {"a source connection count", [](auto& r) { r.max_src_conn = 4294967296; },
       "max_src_conn: 4294967296 out of range (want at most 4294967295)"},
      {"an established count", [](auto& r) { r.max_established = 4294967296; },
       "max_established: 4294967296 out of range (want at most 4294967295)"},
      {"a state timeout the kernel would wrap", [](auto& r) { r.state_timeout = 4294968; },
       "state_timeout: 4294968 out of range (want at most 4294967)"},
      {"the Part's checks before the value lists",
       [](auto& r) {
         r.tcp_flags = {"bogus"};
         r.schedule = "nope";
       },
       R"(unknown schedule "nope")"},
  };
  const auto aliases = testAliases();
  const auto schedules = testSchedules();
  for (const auto& c : cases) {
    FirewallRuleV2 rule = baseRule();
    c.edit(rule);
    const Error err = validateRuleV2(rule, aliases, schedules);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.name;
  }
}

TEST(RuleValidation, FillsDefaults) {
  FirewallRuleV2 rule = baseRule();
  rule.protocol = "";
  rule.source.kind = "";
  rule.destination.kind = "";
  rule.exclude_source = Endpoint{};
  rule.exclude_destination = Endpoint{};
  ASSERT_FALSE(validateRuleV2(rule, {}, {}));
  EXPECT_EQ(rule.protocol, "any");
  EXPECT_EQ(rule.source.kind, "any");
  EXPECT_EQ(rule.destination.kind, "any");
  EXPECT_EQ(rule.exclude_source->kind, "any");
  EXPECT_EQ(rule.exclude_destination->kind, "any");

  // Absent exclusions stay absent; an empty port kind is an error, not "any".
  FirewallRuleV2 other = baseRule();
  other.destination_port = PortSpec{};
  EXPECT_EQ(validateRuleV2(other, {}, {}).message(), R"(destination_port: invalid port kind "")");
  EXPECT_FALSE(other.exclude_source.has_value());
  EXPECT_EQ(other.destination_port->kind, "");
}

}  // namespace
}  // namespace zyt::firewall
