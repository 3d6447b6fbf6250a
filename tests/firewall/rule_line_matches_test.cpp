// Every line the compiler loads for a rule carries every match the rule
// states, in every family the rule covers, with all matches before the first
// statement; where that cannot be written the rule is absent and reported.
// One table over the rule record's fields, the families and the states of
// the objects a rule names.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "firewall/compiler/alias_sets.h"
#include "firewall/compiler/policy_routing.h"
#include "firewall/compiler/render_ruleset.h"
#include "firewall/compiler/rule_marks.h"
#include "objects/zones.h"
#include "platform/set_names.h"
#include "support/firewall_builders.h"

namespace zyt::firewall {
namespace {

using Strings = std::vector<std::string>;
using test::endpoint;

// The rule fields no line reads as a match or a statement: identity and
// order, the editor's own fields, and the inspection flags other features
// act on. The verdict fields (action, quick, log, direction, ip_version)
// shape every case and are varied below.
const std::set<std::string> kNotLineFields = {
    "id",          "enabled",         "position",         "categories",         "view_iface",
    "description", "group",           "inspect_app_control", "inspect_web_filter",
    "inspect_dns_filter", "inspect_file_filter", "inspect_av", "inspect_dlp", "inspect_ssl",
    "action",      "quick",           "direction",        "ip_version"};

constexpr uint32_t kGwMark = 0x1001;

using test::window;

objects::Service service(std::string name, std::string protocol, std::string ports) {
  objects::Service s;
  s.name = std::move(name);
  s.protocol = std::move(protocol);
  s.ports = std::move(ports);
  return s;
}

objects::ServiceGroup group(std::string name, Strings members) {
  objects::ServiceGroup g;
  g.name = std::move(name);
  g.members = std::move(members);
  return g;
}

objects::GatewayDef gateway(std::string name, std::string nextHop, std::string iface,
                            uint32_t mark) {
  objects::GatewayDef g;
  g.name = std::move(name);
  g.next_hop_ip = std::move(nextHop);
  g.interface = std::move(iface);
  g.fwmark = mark;
  return g;
}

// Every object the cases name, present.
FirewallConfigV2 objectsPresent() {
  FirewallConfigV2 c;
  c.version = 2;
  c.zones = {test::zone("office", {"eth1"}), test::zone("servers", {"eth2"}),
             test::zone("wan", {"eth0"})};
  c.aliases = {test::savedAlias("hosts4", "host", {"192.0.2.7", "192.0.2.8"}),
               test::savedAlias("dual", "network", {"198.51.100.0/24", "2001:db8:9::/48"}),
               test::savedAlias("web", "port", {"80", "443"})};
  objects::Schedule s;
  s.id = "s1";
  s.name = "mornings";
  s.windows = {window({1}, "08:00", "12:00")};
  c.schedules = {s};
  c.services = {service("web", "tcp", "80,443"), service("dns", "udp", "53"),
                service("ping", "icmp", "")};
  c.service_groups = {group("mixed", {"web", "dns"}), group("icmponly", {"ping"})};
  c.gateways = {gateway("gw2", "203.0.113.1", "eth3", kGwMark)};
  inspection::QoSPipe pipe;
  pipe.id = "p1";
  pipe.name = "voice";
  c.inspection.qos.pipes = {pipe};
  return c;
}

// A quick pass rule "r1" of any protocol, in, from any to any.
FirewallRuleV2 baseRule() {
  return test::enabledRule("r1", [](FirewallRuleV2& r) { r.quick = true; });
}

// What a case expects of the lines of one ip_version.
struct Want {
  // Family ("" for every line, "ip", "ip6") → the matches each line of it
  // carries. The families the rule covers get a line each, or one line
  // without a family for both.
  std::map<std::string, Strings> matches;
  std::set<std::string> families = {"ip", "ip6"};  // those the rule can cover at all
  Strings statements;                               // on every line, after the matches
  Strings absent;                                   // on no line
  // Set: no line at all, and the report names the rule with a field that
  // begins so ("" for any field).
  std::optional<std::string> refused;
};

struct Case {
  Strings fields;  // the rule fields the case covers
  std::string name;
  std::function<void(FirewallRuleV2&)> rule;
  std::function<void(FirewallConfigV2&)> objects;  // the object state; none: all present
  Want want;
  Strings versions = {"ipv4", "ipv6", "both"};
};

Want refusedAs(std::string field) {
  Want w;
  w.refused = std::move(field);
  return w;
}

Want matches(std::map<std::string, Strings> m, Strings statements = {},
             std::set<std::string> families = {"ip", "ip6"}) {
  Want w;
  w.matches = std::move(m);
  w.statements = std::move(statements);
  w.families = std::move(families);
  return w;
}

// The filter-chain lines of rule r1, by chain.
std::map<std::string, Strings> ruleLines(const std::string& script) {
  std::map<std::string, Strings> out;
  std::string chain;
  size_t pos = 0;
  while (pos < script.size()) {
    size_t end = script.find('\n', pos);
    if (end == std::string::npos) end = script.size();
    std::string line = script.substr(pos, end - pos);
    pos = end + 1;
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    line = line.substr(start);
    if (line.starts_with("chain ")) {
      chain = line.substr(6, line.find(' ', 6) - 6);
      continue;
    }
    if (chain != "input" && chain != "forward" && chain != "output") continue;
    if (line.find("comment \"r1\"") != std::string::npos) out[chain].push_back(line);
  }
  return out;
}

bool hasWord(const std::string& line, std::string_view word) {
  return line.starts_with(word) || line.find(" " + std::string(word)) != std::string::npos;
}

// "ip", "ip6" or "" (a line of a rule for both families that needs no split).
std::string lineFamily(const std::string& line) {
  if (hasWord(line, "ip6 ") || hasWord(line, "icmpv6 ") ||
      line.find("meta nfproto ipv6") != std::string::npos) {
    return "ip6";
  }
  if (hasWord(line, "ip ") || hasWord(line, "icmp ") ||
      line.find("meta nfproto ipv4") != std::string::npos) {
    return "ip";
  }
  return "";
}

// Where the first statement of the line begins.
size_t firstStatement(const std::string& line) {
  size_t first = line.size();
  for (const std::string_view s :
       {"meta mark set", "meta priority set", "ct mark set", "ct timeout set", "ip dscp set",
        "ip6 dscp set", "log ", "counter", "accept", "drop", "reject", "queue ", "synproxy",
        "return", "comment "}) {
    const size_t at = line.find(s);
    if (at != std::string::npos) first = std::min(first, at);
  }
  return first;
}

std::set<std::string> versionFamilies(const std::string& version) {
  if (version == "ipv4") return {"ip"};
  if (version == "ipv6") return {"ip6"};
  return {"ip", "ip6"};
}

void checkCase(const Case& c, const std::string& version) {
  FirewallConfigV2 cfg = objectsPresent();
  if (c.objects) c.objects(cfg);
  FirewallRuleV2 rule = baseRule();
  rule.ip_version = version;
  c.rule(rule);
  cfg.rules.insert(cfg.rules.begin(), rule);

  test::FakeResolver resolver;
  resolver.firewall["ip"] = {"192.0.2.1"};
  resolver.firewall["ip6"] = {"2001:db8:1::1"};
  RenderInputs in;
  in.resolver = &resolver;
  in.aliasEntries = aliasEntriesAsWritten(cfg.aliases);
  const RenderResult r = compileRuleset(cfg, in);
  const std::map<std::string, Strings> lines = ruleLines(r.script);

  std::set<std::string> covered;
  for (const std::string& f : versionFamilies(version)) {
    if (c.want.families.contains(f)) covered.insert(f);
  }
  if (c.want.refused || covered.empty()) {
    EXPECT_TRUE(lines.empty()) << "a rule that cannot be written faithfully has no line\n"
                               << r.script;
    const auto it = r.report.find("r1");
    ASSERT_NE(it, r.report.end()) << "the rule left out is not reported\n" << r.script;
    if (c.want.refused) {
      EXPECT_TRUE(it->second.field.starts_with(*c.want.refused)) << it->second.field;
    }
    EXPECT_FALSE(it->second.reason.empty());
    return;
  }
  ASSERT_FALSE(lines.empty()) << "no line\n" << r.script;
  EXPECT_FALSE(r.report.contains("r1")) << r.report.at("r1").reason;

  for (const auto& [chain, chainLines] : lines) {
    std::set<std::string> seen;
    for (const std::string& line : chainLines) {
      SCOPED_TRACE(chain + ": " + line);
      const std::string family = lineFamily(line);
      EXPECT_TRUE(family.empty() ? version == "both" && covered.size() == 2
                                 : covered.contains(family))
          << "a line of a family the rule does not cover";
      if (family.empty()) {
        seen = covered;
      } else {
        seen.insert(family);
      }
      Strings want;
      for (const auto& [f, m] : c.want.matches) {
        // A line without a family stands for both: it carries the matches of each.
        if (f.empty() || family.empty() || f == family) want.insert(want.end(), m.begin(), m.end());
      }
      const size_t statementsAt = firstStatement(line);
      for (const std::string& m : want) {
        const size_t at = line.find(m);
        EXPECT_NE(at, std::string::npos) << "missing match: " << m;
        if (at != std::string::npos) {
          EXPECT_LT(at, statementsAt) << "match after a statement: " << m;
        }
      }
      for (const std::string& s : c.want.statements) {
        const size_t at = line.find(s);
        EXPECT_NE(at, std::string::npos) << "missing statement: " << s;
      }
      for (const std::string& a : c.want.absent) {
        EXPECT_EQ(line.find(a), std::string::npos) << "should not be there: " << a;
      }
    }
    EXPECT_EQ(seen, covered) << "chain " << chain << ": a family the rule covers has no line";
  }
}

std::vector<Case> cases() {
  const std::string hosts4 = "@" + addrSetName("hosts4", "v4");
  const std::string dual4 = "@" + addrSetName("dual", "v4");
  const std::string dual6 = "@" + addrSetName("dual", "v6");
  auto dropAlias = [](std::string name) {
    return [name](FirewallConfigV2& c) {
      std::erase_if(c.aliases, [&](const objects::Alias& a) { return a.name == name; });
    };
  };
  auto renameAlias = [](std::string from, std::string to) {
    return [from, to](FirewallConfigV2& c) {
      for (objects::Alias& a : c.aliases) {
        if (a.name == from) a.name = a.id = to;
      }
    };
  };
  const std::string tag = fmt::format("0x{:x}", tagMark("vip"));
  return {
      // ---- addresses and aliases
      {{"source"}, "IPv4 host", [](auto& r) { r.source = endpoint("host", "192.0.2.7"); }, {},
       matches({{"ip", {"ip saddr == 192.0.2.7"}}}, {}, {"ip"})},
      {{"destination"}, "IPv6 network",
       [](auto& r) { r.destination = endpoint("network", "2001:db8:5::/64"); }, {},
       matches({{"ip6", {"ip6 daddr == 2001:db8:5::/64"}}}, {}, {"ip6"})},
      {{"source", "invert_source"}, "inverted IPv4 host: IPv6 goes without the address",
       [](auto& r) {
         r.source = endpoint("host", "192.0.2.7");
         r.invert_source = true;
       },
       {}, matches({{"ip", {"ip saddr != 192.0.2.7"}}, {"ip6", {"meta nfproto ipv6"}}})},
      {{"destination", "invert_destination"}, "inverted IPv6 network",
       [](auto& r) {
         r.destination = endpoint("network", "2001:db8:5::/64");
         r.invert_destination = true;
       },
       {}, matches({{"ip6", {"ip6 daddr != 2001:db8:5::/64"}}, {"ip", {"meta nfproto ipv4"}}})},
      {{"source"}, "alias of IPv4 hosts", [](auto& r) { r.source = endpoint("alias", "hosts4"); },
       {}, matches({{"ip", {"ip saddr == " + hosts4}}}, {}, {"ip"})},
      {{"source"}, "alias renamed, the rule following",
       [](auto& r) { r.source = endpoint("alias", "hosts5"); }, renameAlias("hosts4", "hosts5"),
       matches({{"ip", {"ip saddr == @" + addrSetName("hosts5", "v4")}}}, {}, {"ip"})},
      {{"source"}, "alias deleted or missing after a restore",
       [](auto& r) { r.source = endpoint("alias", "hosts4"); }, dropAlias("hosts4"),
       refusedAs("")},
      {{"source", "invert_source"}, "inverted alias of IPv4 hosts",
       [](auto& r) {
         r.source = endpoint("alias", "hosts4");
         r.invert_source = true;
       },
       {}, matches({{"ip", {"ip saddr != " + hosts4}}, {"ip6", {"meta nfproto ipv6"}}})},
      {{"source", "invert_source"}, "inverted alias deleted",
       [](auto& r) {
         r.source = endpoint("alias", "hosts4");
         r.invert_source = true;
       },
       dropAlias("hosts4"), refusedAs("")},
      {{"destination"}, "alias of both families",
       [](auto& r) { r.destination = endpoint("alias", "dual"); }, {},
       matches({{"ip", {"ip daddr == " + dual4}}, {"ip6", {"ip6 daddr == " + dual6}}})},
      {{"destination"}, "this firewall",
       [](auto& r) { r.destination = endpoint("this_firewall"); }, {},
       matches({{"ip", {"ip daddr { 192.0.2.1 }"}}, {"ip6", {"ip6 daddr { 2001:db8:1::1 }"}}})},
      {{"source"}, "MAC address", [](auto& r) { r.source = endpoint("mac", "aa:bb:cc:dd:ee:ff"); },
       {}, matches({{"", {"ether saddr == aa:bb:cc:dd:ee:ff"}}})},
      {{"source"}, "interface network with no address in the family",
       [](auto& r) { r.source = endpoint("iface_network", "eth9"); }, {}, refusedAs("source")},
      // ---- zones and interfaces
      {{"source_zones"}, "zone present",
       [](auto& r) {
         r.source_zones = {"office"};
         r.destination = endpoint("network", "198.51.100.0/24");
       },
       {}, matches({{"", {"iifname { \"eth1\" }"}}, {"ip", {"ip daddr == 198.51.100.0/24"}}},
                   {}, {"ip"})},
      {{"source_zones"}, "zone renamed, the rule following",
       [](auto& r) { r.source_zones = {"branch"}; },
       [](FirewallConfigV2& c) { c.zones[0].name = "branch"; },
       matches({{"", {"iifname { \"eth1\" }"}}})},
      {{"source_zones"}, "zone deleted or missing after a restore",
       [](auto& r) {
         r.source_zones = {"office"};
         r.destination = endpoint("network", "198.51.100.0/24");
       },
       [](FirewallConfigV2& c) { c.zones.erase(c.zones.begin()); }, refusedAs("source zone")},
      {{"destination_zones"}, "destination zone present",
       [](auto& r) { r.destination_zones = {"servers"}; }, {},
       matches({{"", {"oifname { \"eth2\" }"}}})},
      {{"destination_zones"}, "destination zone missing",
       [](auto& r) {
         r.destination_zones = {"servers"};
         r.source = endpoint("host", "192.0.2.7");
       },
       [](FirewallConfigV2& c) { c.zones.erase(c.zones.begin() + 1); },
       refusedAs("destination zone")},
      {{"interfaces", "invert_interface"}, "inverted interfaces",
       [](auto& r) {
         r.interfaces = {"eth1"};
         r.invert_interface = true;
       },
       {}, matches({{"", {"iifname != { \"eth1\" }"}}})},
      // ---- protocols, services, groups and ports
      {{"service", "protocol"}, "service present",
       [](auto& r) {
         r.protocol = "tcp";
         r.service = "web";
       },
       {}, matches({{"", {"meta l4proto tcp", "tcp dport { 80,443 }"}}})},
      {{"service"}, "service deleted", [](auto& r) { r.service = "web"; },
       [](FirewallConfigV2& c) { c.services.erase(c.services.begin()); }, refusedAs("")},
      {{"service_group", "protocol"}, "TCP rule takes the group's TCP members only",
       [](auto& r) {
         r.protocol = "tcp";
         r.service_group = "mixed";
       },
       {},
       [] {
         Want w = matches({{"", {"meta l4proto tcp", "tcp dport { 80,443 }"}}});
         w.absent = {"udp", "53"};
         return w;
       }()},
      {{"service_group"}, "any-protocol rule takes TCP and UDP members",
       [](auto& r) { r.service_group = "mixed"; }, {},
       matches({{"", {"meta l4proto { tcp, udp }", "th dport { 80,443,53 }"}}})},
      {{"service_group", "protocol"}, "TCP rule, group of ICMP services only",
       [](auto& r) {
         r.protocol = "tcp";
         r.service_group = "icmponly";
       },
       {}, refusedAs("service group")},
      {{"service_group", "protocol"}, "UDP rule, group without a UDP member",
       [](auto& r) {
         r.protocol = "udp";
         r.service_group = "mixed";
       },
       [](FirewallConfigV2& c) { c.service_groups[0].members = {"web"}; },
       refusedAs("service group")},
      {{"service_group"}, "group deleted", [](auto& r) { r.service_group = "mixed"; },
       [](FirewallConfigV2& c) { c.service_groups.erase(c.service_groups.begin()); },
       refusedAs("")},
      {{"service_group"}, "group whose members were all deleted",
       [](auto& r) { r.service_group = "mixed"; },
       [](FirewallConfigV2& c) { c.services.clear(); }, refusedAs("service group")},
      {{"destination_port", "source_port"}, "ports",
       [](auto& r) {
         r.protocol = "udp";
         r.destination_port = test::single(53);
         r.source_port = PortSpec{.kind = "range", .from = 1024, .to = 65535};
       },
       {}, matches({{"", {"meta l4proto udp", "udp dport 53", "udp sport 1024-65535"}}})},
      {{"destination_port"}, "port alias present",
       [](auto& r) {
         r.protocol = "tcp";
         r.destination_port = PortSpec{.kind = "alias", .name = "web"};
       },
       {}, matches({{"", {"tcp dport @ports_web"}}})},
      {{"destination_port"}, "port alias deleted",
       [](auto& r) {
         r.protocol = "tcp";
         r.destination_port = PortSpec{.kind = "alias", .name = "web"};
       },
       dropAlias("web"), refusedAs("")},
      {{"tcp_flags"}, "TCP flags",
       [](auto& r) {
         r.protocol = "tcp";
         r.tcp_flags = {"syn", "!ack"};
       },
       {}, matches({{"", {"meta l4proto tcp", "tcp flags syn / syn,ack"}}})},
      {{"icmp_types"}, "ICMP types",
       [](auto& r) {
         r.protocol = "icmp";
         r.icmp_types = {"echo-request"};
       },
       {}, matches({{"ip", {"ip protocol icmp", "icmp type { echo-request }"}}}, {}, {"ip"})},
      {{"icmp_types"}, "ICMPv6 types",
       [](auto& r) {
         r.protocol = "icmpv6";
         r.icmp_types = {"echo-request"};
       },
       {}, matches({{"ip6", {"ip6 nexthdr icmpv6", "icmpv6 type { echo-request }"}}}, {}, {"ip6"})},
      // ---- header fields
      {{"dscp"}, "DSCP", [](auto& r) { r.dscp = "ef"; }, {},
       matches({{"ip", {"ip dscp ef"}}, {"ip6", {"ip6 dscp ef"}}})},
      {{"source_os"}, "operating system by TTL and hop limit",
       [](auto& r) { r.source_os = "Windows"; }, {},
       matches({{"ip", {"ip ttl 65-128"}}, {"ip6", {"ip6 hoplimit 65-128"}}})},
      {{"source_os"}, "operating system without a range", [](auto& r) { r.source_os = "plan9"; },
       {}, refusedAs("source_os")},
      {{"state_match", "max_states", "max_src_conn", "max_src_conn_rate", "max_established"},
       "connection state and limits",
       [](auto& r) {
         r.state_match = {"new"};
         r.max_states = 50;
         r.max_src_conn = 20;
         r.max_src_conn_rate = 5;
         r.max_established = 10;
       },
       {}, matches({{"", {"ct state { new }", "ct count 20", "limit rate 5/second", "ct count 10"}}})},
      {{"user_groups"}, "user group", [](auto& r) { r.user_groups = {"sales"}; }, {},
       matches({{"ip", {"ip saddr @" + userGroupSetName("sales")}}}, {}, {"ip"})},
      {{"user_groups"}, "user group of an IPv6-only rule", [](auto& r) { r.user_groups = {"sales"}; },
       {}, refusedAs("user_groups"), {"ipv6"}},
      {{"user_groups", "source"}, "user group beside a source of both families: IPv4 line only",
       [](auto& r) {
         r.source = endpoint("alias", "dual");
         r.user_groups = {"sales"};
       },
       {}, matches({{"ip", {"ip saddr == " + dual4, "ip saddr @" + userGroupSetName("sales")}}}, {},
                   {"ip"})},
      // ---- time, tags and the statements the rule sets
      {{"schedule", "set_tag", "set_priority", "state_timeout"},
       "statements of a timed rule act inside its window only",
       [](auto& r) {
         r.schedule = "s1";
         r.set_tag = "vip";
         r.set_priority = "high";
         r.state_timeout = 600;
       },
       {},
       matches({{"", {"meta day { Monday }", "meta hour \"08:00\"-\"12:00\""}}},
               {"meta priority set 1:1", "ct timeout set \"zytto_600\"",
                "meta mark set mark or " + tag})},
      {{"schedule"}, "schedule deleted", [](auto& r) { r.schedule = "s1"; },
       [](FirewallConfigV2& c) { c.schedules.clear(); }, refusedAs("schedule")},
      {{"match_tag"}, "tag test", [](auto& r) { r.match_tag = "vip"; }, {},
       matches({{"", {"meta mark and 0xf000000 == " + tag}}})},
      {{"set_dscp"}, "DSCP rewrite", [](auto& r) { r.set_dscp = "ef"; }, {},
       matches({{"ip", {"meta nfproto ipv4"}}, {"ip6", {"meta nfproto ipv6"}}})},
      {{"traffic_shaper_in", "traffic_shaper_out"}, "shaper marks",
       [](auto& r) {
         r.protocol = "udp";
         r.traffic_shaper_in = "voice";
         r.traffic_shaper_out = "voice";
       },
       {}, matches({{"", {"meta l4proto udp"}}}, {"meta mark set mark or 0x40000"})},
      {{"traffic_shaper_out"}, "shaper pipe named by its id",
       [](auto& r) {
         r.protocol = "tcp";
         r.traffic_shaper_out = "p1";
       },
       {}, matches({{"", {"meta l4proto tcp"}}}, {"meta mark set mark or 0x40000"})},
      {{"traffic_shaper_in"}, "shaper pipe deleted", [](auto& r) { r.traffic_shaper_in = "voice"; },
       [](FirewallConfigV2& c) { c.inspection.qos.pipes.clear(); },
       refusedAs("traffic_shaper_in")},
      {{"traffic_shaper_out"}, "shaper pipe beyond those a mark can number",
       [](auto& r) { r.traffic_shaper_out = "last"; },
       [](FirewallConfigV2& c) {
         c.inspection.qos.pipes.resize(kPipeMarkPipesMax);
         inspection::QoSPipe last;
         last.id = "p63";
         last.name = "last";
         c.inspection.qos.pipes.push_back(last);
       },
       refusedAs("traffic_shaper_out")},
      {{"gateway"}, "gateway present",
       [](auto& r) {
         r.destination = endpoint("network", "198.51.100.0/24");
         r.protocol = "tcp";
         r.gateway = "gw2";
       },
       {},
       matches({{"ip", {"ip daddr == 198.51.100.0/24", "meta l4proto tcp"}}},
               {fmt::format("meta mark set mark and 0xffff0000 or 0x{:x}", kGwMark)}, {"ip"}),
       {"ipv4", "both"}},
      {{"gateway"}, "gateway deleted or missing after a restore",
       [](auto& r) {
         r.destination = endpoint("network", "198.51.100.0/24");
         r.gateway = "gw2";
       },
       [](FirewallConfigV2& c) { c.gateways.clear(); }, refusedAs("gateway"), {"ipv4", "both"}},
      {{"gateway"}, "block rule naming a deleted gateway",
       [](auto& r) {
         r.action = "block";
         r.gateway = "gw2";
       },
       [](FirewallConfigV2& c) { c.gateways.clear(); }, refusedAs("gateway")},
      {{"reply_to"}, "reply-to present",
       [](auto& r) {
         r.protocol = "tcp";
         r.reply_to = "gw2";
       },
       {},
       matches({{"", {"meta l4proto tcp"}}},
               {fmt::format("ct mark set ct mark and 0xffff0000 or 0x{:x} meta mark set mark and 0xffff0000 or 0x{:x}", kGwMark, kGwMark)})},
      {{"reply_to"}, "reply-to naming no gateway", [](auto& r) { r.reply_to = "gw2"; },
       [](FirewallConfigV2& c) { c.gateways.clear(); }, refusedAs("reply_to")},
      {{"inspect_ips", "state_type", "log"}, "IPS queue, synproxy and log",
       [](auto& r) {
         r.protocol = "tcp";
         r.inspect_ips = true;
         r.log = true;
         r.state_type = "synproxy";
       },
       {}, matches({{"", {"meta l4proto tcp"}}}, {"log ", "queue num 0 bypass"})},
      // ---- exclusions
      {{"exclude_source"}, "source exclusion: the rule line keeps its matches",
       [](auto& r) {
         r.protocol = "tcp";
         r.exclude_source = endpoint("host", "192.0.2.9");
       },
       {}, matches({{"", {"meta l4proto tcp"}}}), {"ipv4", "both"}},
      {{"exclude_destination"}, "destination exclusion naming a deleted alias",
       [](auto& r) { r.exclude_destination = endpoint("alias", "hosts4"); }, dropAlias("hosts4"),
       refusedAs("")},
      // ---- the appliance's own traffic under a gateway reroute
      {{"interfaces", "direction"}, "output rule testing its egress under a reroute",
       [](auto& r) {
         r.action = "block";
         r.direction = "out";
         r.protocol = "udp";
         r.interfaces = {"eth3"};
       },
       [](FirewallConfigV2& c) {
         FirewallRuleV2 route = baseRule();
         route.id = "route";
         route.direction = "out";
         route.ip_version = "ipv4";
         route.protocol = "udp";
         route.gateway = "gw2";
         route.position = 10;
         c.rules.push_back(route);
       },
       refusedAs("interface scope")},
      {{"interfaces", "gateway"}, "a gateway rule testing its own gateway's interface",
       [](auto& r) {
         r.direction = "out";
         r.protocol = "udp";
         r.interfaces = {"eth3"};
         r.gateway = "gw2";
       },
       {},
       matches({{"ip", {"oifname { \"eth3\" }", "meta l4proto udp"}}},
               {fmt::format("meta mark set mark and 0xffff0000 or 0x{:x}", kGwMark)}, {"ip"}),
       {"ipv4"}},
  };
}

TEST(RuleLineMatches, EveryLineCarriesEveryMatchBeforeItsStatementsOrTheRuleIsRefused) {
  std::set<std::string> covered;
  for (const Case& c : cases()) {
    covered.insert(c.fields.begin(), c.fields.end());
    for (const std::string& version : c.versions) {
      SCOPED_TRACE(c.name + " / " + version);
      checkCase(c, version);
    }
  }
  // A field added to the rule record joins the table, or the list of those
  // no line reads.
  const Strings fields = FirewallRuleV2::jsonFields().apply(
      [](const auto&... f) { return Strings{std::string(f.key)...}; });
  for (const std::string& f : fields) {
    EXPECT_TRUE(covered.contains(f) || kNotLineFields.contains(f))
        << "rule field " << f << " is covered by no case";
  }
}

}  // namespace
}  // namespace zyt::firewall
