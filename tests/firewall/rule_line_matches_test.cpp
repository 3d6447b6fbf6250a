// Every line the compiler loads for a rule, in every chain of every table
// of the script (filter chains, route copies, guards, inspection redirects),
// carries every match the rule states, in every family the rule covers,
// with all matches before the first statement; where that cannot be written
// the rule (or that part of it) is absent and reported. Beside it, every
// line the script holds, whatever record wrote it (rules, NAT rules of each
// kind, automatic rules, anti-lockout and fixed lines), keeps its matches
// before its statements, and every mark statement sets only its own bits.
// One table over the rule record's fields, the families and the states of
// the objects a rule names; the configuration's sections join it too.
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
#include "support/nft_check.h"
#include "support/firewall_builders.h"
#include "support/netns.h"
#include "objects/nat_rules.h"
#include "firewall/anti_lockout.h"
#include "vpn/vpn_firewall_rules.h"
#include "model/vpn_config.h"
#include "platform/netaddr.h"
#include "platform/text.h"
#include <re2/re2.h>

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
    "description", "group",           "inspect_app_control", "inspect_file_filter",
    "inspect_dlp", "action",          "quick",            "direction",          "ip_version"};

// The configuration's sections: those that write lines, or that a rule
// names and so change its lines, are in every case (objectsPresent and
// everyRecordKind); the rest write none into this script.
const std::set<std::string> kSectionsInTheTable = {
    "default_policy", "rules",    "aliases", "schedules", "gateways",  "zones",
    "services",       "service_groups",      "nat",       "inspection"};
const std::set<std::string> kSectionsWithoutLines = {
    "version", "static_routes", "gateway_groups", "rule_groups", "dos",
    "ips",     "threat_intel",  "sni_ja3",        "ssl_inspect", "dns_security"};

constexpr uint32_t kGwMark = 0x1001;

using test::window;
using test::service;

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

// Beside r1, a record of each other kind that writes lines: NAT rules of
// each kind with their automatic rule, the anti-lockout rules and the lines
// of a dropping input policy, and the rules the VPN servers manage.
void everyRecordKind(FirewallConfigV2& c) {
  c.default_policy["input"] = "drop";
  for (FirewallRuleV2& r : antiLockoutRules()) c.rules.push_back(std::move(r));
  vpn::VPNConfig v = vpn::defaultVPNConfig();
  v.wireguard.enabled = true;
  v.openvpn.enabled = true;
  for (FirewallRuleV2& r : vpn::vpnFirewallRules(v)) c.rules.push_back(std::move(r));
  // Every kind the NAT rules know, so a kind added later joins the table.
  int n = 0;
  for (const objects::NATRule& nat : test::natRulesOfEveryKind([&](objects::NATRule& r) {
         r.interface = "eth0";
         r.protocol = "tcp";
         r.source = endpoint("any");
         r.destination = endpoint("host", "198.51.100." + std::to_string(10 + ++n));
         r.translated_address = "10.9.0." + std::to_string(n);
         r.translated_port.clear();
         r.dest_port = r.kind == "snat" ? "" : "8443";
       })) {
    c.nat.push_back(nat);
    FirewallRuleV2 automatic = objects::autoFirewallRuleFor(nat);
    automatic.position = 1000 + n;
    c.rules.push_back(automatic);
  }
}

// A quick pass rule "r1" of any protocol, in, from any to any.
FirewallRuleV2 quickPassRule() {
  return test::enabledRule("r1", [](FirewallRuleV2& r) { r.quick = true; });
}

// An object state holding one more rule: quickPassRule as `id` at `position`,
// then as `edit` sets it.
std::function<void(FirewallConfigV2&)> withRule(std::string id, int64_t position,
                                                std::function<void(FirewallRuleV2&)> edit) {
  return [=](FirewallConfigV2& c) {
    FirewallRuleV2 r = quickPassRule();
    r.id = id;
    r.position = position;
    edit(r);
    c.rules.push_back(std::move(r));
  };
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
  // The lines of an exclusion's guard carry these beside the rule's other
  // matches, and no verdict; set: the case expects guards.
  std::optional<Strings> guards;
  Strings chains;    // chains that must hold lines of the rule ("table/chain")
  Strings noChains;  // chains that must hold none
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

// Every line of every chain of every table, as "table/chain" → lines; the
// tables and chains are the script's own.
std::map<std::string, Strings> chainLines(const std::string& script) {
  std::map<std::string, Strings> out;
  std::vector<std::string> open;  // the blocks the line stands in: "table X", "chain Y", ""
  std::string table;
  for (const std::string& raw : text::split(script, "\n")) {
    const size_t start = raw.find_first_not_of(' ');
    if (start == std::string::npos || raw[start] == '#') continue;
    const std::string line = raw.substr(start);
    if (line == "}") {
      if (!open.empty()) open.pop_back();
      continue;
    }
    const bool inChain = !open.empty() && open.back().starts_with("chain ");
    if (line.ends_with("{")) {
      if (line.starts_with("table ")) table = line.substr(6, line.size() - 8);
      const std::string head = line.substr(0, line.find(' '));
      open.push_back(head == "table" || head == "chain"
                         ? head + " " + line.substr(head.size() + 1, line.size() - head.size() - 3)
                         : "");
      continue;
    }
    if (!inChain || line.starts_with("type ")) continue;
    out[table + "/" + open.back().substr(6)].push_back(line);
  }
  return out;
}

bool isFilterChain(const std::string& chain) {
  return chain == "inet zyt_user/input" || chain == "inet zyt_user/forward" ||
         chain == "inet zyt_user/output";
}

// The lines of rule r1 in each chain: its own lines, routing copies and
// redirects (no other rule asks for one) and, apart, its guards.
struct RuleLines {
  std::map<std::string, Strings> lines;
  std::map<std::string, Strings> guards;
};
RuleLines ruleLines(const std::string& script) {
  RuleLines out;
  for (const auto& [chain, lines] : chainLines(script)) {
    for (const std::string& line : lines) {
      // A quick rule's copy that ends the redirect chain is that rule's.
      const bool decidedCopy = line.find("comment \"zyt-inspect-decided ") != std::string::npos;
      if (line.find("comment \"r1\"") != std::string::npos ||
          line.find("comment \"zyt-inspect-decided r1\"") != std::string::npos ||
          (line.find("comment \"zyt-inspect-") != std::string::npos && !decidedCopy)) {
        out.lines[chain].push_back(line);
      } else if (line.find(" r1\"") != std::string::npos &&
                 line.find("comment \"zyt-exclude-") != std::string::npos) {
        out.guards[chain].push_back(line);
      }
    }
  }
  return out;
}

// Every mark statement of the line sets the bits of one field of the mark
// layout (rule_marks.h) and keeps all others.
void checkMarkStatements(const std::string& line) {
  static const RE2 kSet(
      R"(((?:meta|ct) mark set) ((?:ct )?mark(?: (?:and|or) 0x[0-9a-f]+)*|[^ ]+))");
  const std::vector<uint32_t> fields = {kVerdictMarkMask, kPipeMarkMask, kTagMarkMask,
                                        kGatewayMarkBits, kRouteFollowCtBits};
  re2::StringPiece in(line);
  std::string what, value;
  while (RE2::FindAndConsume(&in, kSet, &what, &value)) {
    SCOPED_TRACE(what + " " + value);
    const Strings words = text::split(value, " ");
    const std::string self = what.starts_with("ct") ? "ct" : "mark";
    // "mark or V" or "mark and K or V" (ct: "ct mark and K or V").
    size_t i = 0;
    if (self == "ct") {
      ASSERT_TRUE(words.size() >= 2 && words[0] == "ct" && words[1] == "mark")
          << "a statement that replaces the whole mark";
      i = 2;
    } else {
      ASSERT_TRUE(!words.empty() && words[0] == "mark")
          << "a statement that replaces the whole mark";
      i = 1;
    }
    uint32_t keep = 0xffffffff, set = 0;
    for (; i < words.size(); i += 2) {
      ASSERT_LT(i + 1, words.size());
      const uint32_t v = static_cast<uint32_t>(std::stoul(words[i + 1], nullptr, 16));
      (words[i] == "and" ? keep : set) = words[i] == "and" ? keep & v : set | v;
    }
    EXPECT_NE(set, 0u) << "sets no bit";
    const uint32_t written = ~keep | set;
    EXPECT_TRUE(std::any_of(fields.begin(), fields.end(), [&](uint32_t f) {
      return (written & ~f) == 0 && (keep == 0xffffffff || ~keep == f);
    })) << "writes bits outside one field";
  }
}

// The part of the line before its first statement holds every match: no
// match word comes after it (the statements' own texts taken out).
void checkMatchesFirst(const std::string& line);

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
        "return", "comment ", "redirect to", "masquerade", "dnat ", "snat "}) {
    const size_t at = line.find(s);
    if (at != std::string::npos) first = std::min(first, at);
  }
  return first;
}

void checkMatchesFirst(const std::string& line) {
  static const RE2 kStatementTexts(
      R"(comment "[^"]*"|prefix "[^"]*"|(?:meta|ct) mark set (?:ct )?mark(?: (?:and|or) 0x[0-9a-f]+)+|redirect to :[0-9]+|(?:dnat|snat) ip6? to [^ ]+)");
  std::string tail = line.substr(std::min(line.size(), firstStatement(line)));
  RE2::GlobalReplace(&tail, kStatementTexts, "");
  for (const std::string_view m :
       {"iifname", "oifname", "saddr", "daddr", "dport", "sport", "l4proto", "ct state",
        "ct count", "limit rate", "meta mark and", "ct mark and", "meta day", "meta hour",
        "tcp flags", "icmp type", "icmpv6 type", "nexthdr", "ip protocol", "nfproto",
        "ct direction", "fib "}) {
    EXPECT_EQ(tail.find(m), std::string::npos) << "match after a statement: " << m;
  }
}

std::set<std::string> versionFamilies(const std::string& version) {
  if (version == "ipv4") return {"ip"};
  if (version == "ipv6") return {"ip6"};
  return {"ip", "ip6"};
}

void checkCase(const Case& c, const std::string& version) {
  FirewallConfigV2 cfg = objectsPresent();
  everyRecordKind(cfg);
  if (c.objects) c.objects(cfg);
  FirewallRuleV2 rule = quickPassRule();
  rule.ip_version = version;
  c.rule(rule);
  cfg.rules.insert(cfg.rules.begin(), rule);

  test::FakeResolver resolver;
  resolver.firewall["ip"] = {"192.0.2.1"};
  resolver.firewall["ip6"] = {"2001:db8:1::1"};
  RenderInputs in;
  in.resolver = &resolver;
  in.aliasEntries = aliasEntriesAsWritten(cfg.aliases);
  in.lan.ifaces = {"eth1"};
  net::CIDR lanNet;
  ASSERT_FALSE(net::parseCIDR("192.168.1.0/24", lanNet));
  in.lan.nets = {lanNet.net};
  const RenderResult r = compileRuleset(cfg, in);
  // What is written loads: the real nft checks the whole script, once a
  // case. This kernel has no nft_queue, so the IPS queue stands in as accept.
  if (version == c.versions.back()) {
    std::string loadable = r.script;
    RE2::GlobalReplace(&loadable, "queue num 0 bypass", "accept");
    EXPECT_EQ(test::nftCheckRefusal(loadable), "");
  }

  // Whatever wrote it, every line of the script.
  for (const auto& [chain, lines] : chainLines(r.script)) {
    for (const std::string& line : lines) {
      SCOPED_TRACE(chain + ": " + line);
      checkMatchesFirst(line);
      checkMarkStatements(line);
    }
  }

  // Every other record is loaded, its lines carrying its port, or reported.
  for (const FirewallRuleV2& other : cfg.rules) {
    if (other.id == "r1" || !other.enabled) continue;
    SCOPED_TRACE("record " + other.id);
    Strings own;
    for (const auto& [chain, lines] : chainLines(r.script)) {
      for (const std::string& line : lines) {
        if (line.find("comment \"" + other.id) != std::string::npos) own.push_back(line);
      }
    }
    if (own.empty()) {
      EXPECT_TRUE(r.report.contains(other.id)) << "neither loaded nor reported\n" << r.script;
      continue;
    }
    if (other.destination_port && other.destination_port->kind == "single") {
      for (const std::string& line : own) {
        EXPECT_NE(line.find(fmt::format("dport {}", other.destination_port->port)),
                  std::string::npos)
            << line;
      }
    }
  }

  // Each NAT line carries its rule's interface, address, protocol and ports.
  for (const objects::NATRule& nat : cfg.nat) {
    SCOPED_TRACE("NAT rule " + nat.id);
    size_t written = 0;
    for (const auto& [chain, lines] : chainLines(r.script)) {
      if (!chain.starts_with("inet zyt_nat/")) continue;
      for (const std::string& line : lines) {
        if (line.find(" " + nat.translated_address) == std::string::npos) continue;
        ++written;
        const bool inbound = chain.ends_with("/prerouting");
        EXPECT_NE(line.find(inbound ? "iifname \"eth0\"" : "oifname \"eth0\""),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find(nat.destination.value), std::string::npos) << line;
        EXPECT_NE(line.find("meta l4proto tcp"), std::string::npos) << line;
        if (inbound || nat.kind == "snat") {
          EXPECT_EQ(line.find("dport { 8443 }") != std::string::npos, !nat.dest_port.empty())
              << line;
        }
      }
    }
    EXPECT_TRUE(written > 0 || r.report.contains(nat.id)) << "neither loaded nor reported";
  }

  const RuleLines found = ruleLines(r.script);
  const std::map<std::string, Strings>& lines = found.lines;
  std::set<std::string> covered;
  for (const std::string& f : versionFamilies(version)) {
    if (c.want.families.contains(f)) covered.insert(f);
  }
  if (c.want.refused || covered.empty()) {
    EXPECT_TRUE(lines.empty() && found.guards.empty())
        << "a rule that cannot be written faithfully has no line\n"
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
  for (const std::string& chain : c.want.chains) {
    EXPECT_TRUE(lines.contains(chain)) << "no line in " << chain << "\n" << r.script;
  }
  for (const std::string& chain : c.want.noChains) {
    EXPECT_FALSE(lines.contains(chain)) << "a line in " << chain << "\n" << r.script;
  }
  EXPECT_EQ(!found.guards.empty(), c.want.guards.has_value()) << r.script;

  auto wantOf = [&](const std::string& family) {
    Strings want;
    for (const auto& [f, m] : c.want.matches) {
      // A line without a family stands for both: it carries the matches of each.
      if (f.empty() || family.empty() || f == family) want.insert(want.end(), m.begin(), m.end());
    }
    return want;
  };
  auto carries = [](const std::string& line, const Strings& want) {
    const size_t statementsAt = firstStatement(line);
    for (const std::string& m : want) {
      const size_t at = line.find(m);
      EXPECT_NE(at, std::string::npos) << "missing match: " << m;
      if (at != std::string::npos) {
        EXPECT_LT(at, statementsAt) << "match after a statement: " << m;
      }
    }
  };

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
      carries(line, wantOf(family));
      // The rule's own statements are its filter lines'; a copy or a
      // redirect carries its own (checked above for every line).
      if (isFilterChain(chain)) {
        for (const std::string& st : c.want.statements) {
          EXPECT_NE(line.find(st), std::string::npos) << "missing statement: " << st;
        }
      }
      for (const std::string& a : c.want.absent) {
        EXPECT_EQ(line.find(a), std::string::npos) << "should not be there: " << a;
      }
    }
    EXPECT_EQ(seen, covered) << "chain " << chain << ": a family the rule covers has no line";
  }
  // A guard carries its rule's matches with its exclusion tested as it is,
  // counts, and decides nothing.
  for (const auto& [chain, guards] : found.guards) {
    EXPECT_TRUE(lines.contains(chain)) << "a guard without its rule's line in " << chain;
    for (const std::string& line : guards) {
      SCOPED_TRACE(chain + ": " + line);
      Strings want = c.want.guards.value_or(Strings{});
      for (const std::string& m : wantOf(lineFamily(line))) {
        if (m.find(" != ") == std::string::npos) want.push_back(m);
      }
      carries(line, want);
      for (const std::string_view verdict : {"accept", "drop", "reject", "return", "mark set"}) {
        EXPECT_EQ(line.find(verdict), std::string::npos) << "a guard that decides";
      }
    }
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
       matches({{"", {"meta l4proto . th dport { tcp . 80, tcp . 443, udp . 53 }"}}})},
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
                "meta mark set mark and 0xf0ffffff or " + tag})},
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
       {}, matches({{"", {"meta l4proto udp"}}}, {"meta mark set mark and 0xff03ffff or 0x40000"})},
      {{"traffic_shaper_out"}, "shaper pipe named by its id",
       [](auto& r) {
         r.protocol = "tcp";
         r.traffic_shaper_out = "p1";
       },
       {}, matches({{"", {"meta l4proto tcp"}}}, {"meta mark set mark and 0xff03ffff or 0x40000"})},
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
      // An exclusion spares its traffic from its rule alone: each line tests
      // it the other way, in the filter chain and the route copy alike.
      {{"exclude_source"}, "source exclusion",
       [](auto& r) {
         r.protocol = "tcp";
         r.exclude_source = endpoint("host", "192.0.2.9");
       },
       {},
       [] {
         Want w = matches({{"", {"meta l4proto tcp"}}, {"ip", {"ip saddr != 192.0.2.9"}}});
         w.guards = Strings{"ip saddr == 192.0.2.9"};
         return w;
       }(),
       {"ipv4", "both"}},
      {{"exclude_destination", "gateway"}, "destination exclusion of a gateway rule",
       [](auto& r) {
         r.destination = endpoint("network", "198.51.100.0/24");
         r.exclude_destination = endpoint("alias", "hosts4");
         r.gateway = "gw2";
       },
       {},
       [&] {
         Want w = matches({{"ip", {"ip daddr == 198.51.100.0/24", "ip daddr != " + hosts4}}}, {},
                          {"ip"});
         w.guards = Strings{"ip daddr == " + hosts4};
         w.chains = {"inet zyt_user/forward", "inet zyt_user/prerouting"};
         return w;
       }(),
       {"ipv4", "both"}},
      {{"exclude_source", "source_os"}, "a guard whose rule line is refused",
       [](auto& r) {
         r.exclude_source = endpoint("host", "192.0.2.9");
         r.source_os = "plan9";
       },
       {}, refusedAs("source_os"), {"ipv4"}},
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
       withRule("route", 10, [](auto& r) {
         r.direction = "out";
         r.ip_version = "ipv4";
         r.protocol = "udp";
         r.gateway = "gw2";
       }),
       refusedAs("interface scope"), {"ipv4", "both"}},
      {{"interfaces", "direction", "ip_version"},
       "IPv6 output rule testing its egress beside an IPv4 reroute",
       [](auto& r) {
         r.action = "block";
         r.direction = "out";
         r.protocol = "udp";
         r.interfaces = {"eth3"};
       },
       withRule("route", 10, [](auto& r) {
         r.direction = "out";
         r.ip_version = "ipv4";
         r.protocol = "udp";
         r.gateway = "gw2";
       }),
       matches({{"", {"oifname { \"eth3\" }", "meta l4proto udp"}}}), {"ipv6"}},
      {{"interfaces", "direction", "destination_port"},
       "output rule testing its egress on ports no reroute moves",
       [](auto& r) {
         r.action = "block";
         r.direction = "out";
         r.protocol = "udp";
         r.destination_port = test::single(9999);
         r.interfaces = {"eth3"};
       },
       withRule("route", 10, [](auto& r) {
         r.direction = "out";
         r.ip_version = "ipv4";
         r.protocol = "udp";
         r.destination_port = test::single(7000);
         r.gateway = "gw2";
       }),
       matches({{"", {"oifname { \"eth3\" }", "udp dport 9999"}}}), {"ipv4"}},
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
      // ---- route copies carry every match
      {{"gateway", "max_src_conn_rate", "state_match"},
       "a rate-limited gateway rule routes nothing: its limit counts in the filter alone",
       [](auto& r) {
         r.destination = endpoint("network", "198.51.100.0/24");
         r.protocol = "tcp";
         r.state_match = {"new"};
         r.max_src_conn_rate = 5;
         r.gateway = "gw2";
       },
       {},
       [] {
         Want w = matches({{"ip", {"ip daddr == 198.51.100.0/24", "meta l4proto tcp",
                                   "ct state { new }", "limit rate 5/second"}}},
                          {}, {"ip"});
         w.chains = {"inet zyt_user/forward"};
         w.noChains = {"inet zyt_user/prerouting"};
         return w;
       }(),
       {"ipv4", "both"}},
      {{"gateway", "match_tag"}, "a gateway behind a quick tag test routes nothing",
       [](auto& r) {
         r.destination = endpoint("network", "198.51.100.0/24");
         r.gateway = "gw2";
       },
       withRule("tagged", -1, [](auto& r) {
         r.match_tag = "vip";
         r.destination = endpoint("network", "198.51.100.0/25");
       }),
       [] {
         Want w = matches({{"ip", {"ip daddr == 198.51.100.0/24"}}}, {}, {"ip"});
         w.noChains = {"inet zyt_user/prerouting"};
         return w;
       }(),
       {"ipv4"}},
      // ---- field pairs
      {{"source_zones", "interfaces"}, "a zone and the interfaces field meet",
       [](auto& r) {
         r.source_zones = {"office"};
         r.interfaces = {"eth3", "eth1"};
       },
       {},
       [] {
         Want w = matches({{"", {"iifname { \"eth1\" }"}}});
         w.absent = {"eth3"};
         return w;
       }()},
      {{"source_zones", "interfaces"}, "a zone and the interfaces field sharing none",
       [](auto& r) {
         r.source_zones = {"office"};
         r.interfaces = {"eth3"};
       },
       {}, refusedAs("interface scope")},
      {{"interfaces", "invert_interface"}, "inverted egress interfaces",
       [](auto& r) {
         r.direction = "out";
         r.interfaces = {"eth3"};
         r.invert_interface = true;
       },
       {}, matches({{"", {"oifname != { \"eth3\" }"}}})},
      {{"icmp_types", "protocol"}, "ICMP types under any protocol",
       [](auto& r) { r.icmp_types = {"echo-request"}; }, {},
       matches({{"ip", {"ip protocol icmp", "icmp type { echo-request }"}},
                {"ip6", {"ip6 nexthdr icmpv6", "icmpv6 type { echo-request }"}}})},
      {{"tcp_flags", "protocol"}, "TCP flags under any protocol",
       [](auto& r) { r.tcp_flags = {"syn"}; }, {},
       matches({{"", {"meta l4proto tcp", "tcp flags & (syn) == syn"}}})},
      {{"tcp_flags", "protocol"}, "TCP flags on a UDP rule",
       [](auto& r) {
         r.protocol = "udp";
         r.tcp_flags = {"syn"};
       },
       {}, refusedAs("tcp flags")},
      {{"interfaces", "reply_to"}, "output rule testing its egress under a reply-to reroute",
       [](auto& r) {
         r.action = "block";
         r.direction = "out";
         r.protocol = "tcp";
         r.destination_port = test::single(22);
         r.interfaces = {"eth3"};
       },
       withRule("inbound", 10, [](auto& r) {
         r.protocol = "udp";
         r.reply_to = "gw2";
       }),
       refusedAs("interface scope")},
      // ---- inspection redirects: the rule's own matches, after no block
      {{"inspect_web_filter", "inspect_av", "source", "invert_source", "source_zones"},
       "a web-filter redirect of an inverted, zone-limited rule",
       [](auto& r) {
         r.inspect_web_filter = true;
         r.inspect_av = true;
         r.source = endpoint("host", "192.0.2.7");
         r.invert_source = true;
         r.source_zones = {"office"};
       },
       {},
       [] {
         Want w = matches({{"", {"iifname { \"eth1\" }"}}, {"ip", {"ip saddr != 192.0.2.7"}}});
         w.chains = {"inet zyt_user/inspect_redirect"};
         return w;
       }()},
      {{"inspect_ssl", "inspect_dns_filter", "destination", "destination_port"},
       "TLS and DNS redirects keep the destination and the ports",
       [](auto& r) {
         r.inspect_ssl = true;
         r.inspect_dns_filter = true;
         r.protocol = "tcp";
         r.destination = endpoint("alias", "dual");
         r.destination_port = test::single(443);
       },
       {},
       [&] {
         Want w = matches({{"", {"meta l4proto tcp", "tcp dport 443"}},
                           {"ip", {"ip daddr == " + dual4}},
                           {"ip6", {"ip6 daddr == " + dual6}}});
         w.chains = {"inet zyt_user/inspect_redirect"};
         w.absent = {"udp dport 53"};
         return w;
       }()},
      {{"inspect_web_filter", "source_zones"}, "a redirect behind a block of another zone",
       [](auto& r) {
         r.inspect_web_filter = true;
         r.source_zones = {"office"};
       },
       withRule("no_web", -1, [](auto& r) {
         r.action = "block";
         r.protocol = "tcp";
         r.destination_port = test::single(80);
         r.source_zones = {"servers"};
       }),
       [] {
         Want w = matches({{"", {"iifname { \"eth1\" }"}}});
         w.chains = {"inet zyt_user/inspect_redirect"};
         return w;
       }()},
      {{"inspect_web_filter"}, "a redirect behind a block of the same traffic",
       [](auto& r) { r.inspect_web_filter = true; },
       withRule("no_web", -1, [](auto& r) {
         r.action = "block";
         r.protocol = "tcp";
         r.destination_port = test::single(80);
       }),
       [] {
         Want w;
         w.noChains = {"inet zyt_user/inspect_redirect"};
         return w;
       }()},
  };
}

TEST(RuleLineMatches, EveryLineCarriesEveryMatchBeforeItsStatementsOrTheRuleIsRefused) {
  std::string why;
  ASSERT_TRUE(test::enterPrivateNetns(&why)) << why;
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
  // So does a section added to the configuration: it writes lines the
  // table reads, or none.
  const Strings sections = FirewallConfigV2::jsonFields().apply(
      [](const auto&... f) { return Strings{std::string(f.key)...}; });
  for (const std::string& f : sections) {
    EXPECT_TRUE(kSectionsInTheTable.contains(f) != kSectionsWithoutLines.contains(f))
        << "configuration section " << f << " is placed in neither list";
  }
}

}  // namespace
}  // namespace zyt::firewall
