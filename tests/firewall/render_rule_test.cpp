#include "firewall/compiler/render_rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "firewall/compiler/chain_placement.h"
#include "firewall/compiler/render_report.h"
#include "platform/text.h"
#include "support/nft_check.h"
#include "support/firewall_builders.h"
#include "platform/log.h"
#include "support/netns.h"

namespace zyt::firewall {
namespace {

using Strings = std::vector<std::string>;
using Edit = std::function<void(FirewallRuleV2&)>;

// Answers from fixed tables: iface → family → addresses.
using test::FakeResolver;

FakeResolver resolver() {
  FakeResolver r;
  r.addrs["eth0"]["ip"] = {"192.0.2.1"};
  r.firewall["ip"] = {"192.0.2.1"};
  r.firewall["ip6"] = {"2001:db8:1::1"};
  return r;
}

Endpoint ep(std::string kind, std::string value = "") {
  Endpoint e;
  e.kind = std::move(kind);
  if (e.kind == "alias") {
    e.name = std::move(value);
  } else if (e.kind.starts_with("iface_")) {
    e.iface = std::move(value);
  } else {
    e.value = std::move(value);
  }
  return e;
}

using test::single;

// A quick IPv4 pass rule "r1", inbound, matching everything, then `edit`.
using test::quickV4Rule;
using test::savedAlias;

objects::Zone zone(std::string name, Strings ifaces) {
  objects::Zone z;
  z.id = name;
  z.name = std::move(name);
  z.interfaces = std::move(ifaces);
  return z;
}

using test::window;

objects::Schedule schedule(std::string id, json::Slice<objects::ScheduleWindow> windows) {
  objects::Schedule s;
  s.id = id;
  s.name = "sched " + id;
  s.windows = std::move(windows);
  return s;
}

FirewallConfigV2 config() {
  FirewallConfigV2 c;
  c.version = 2;
  c.zones = {zone("lan", {"eth1"}), zone("guest", {"eth1"}), zone("dmz", {"eth2", "eth3"}),
             zone("empty", {})};
  c.aliases = {savedAlias("dual", "network", {"198.51.100.0/24", "2001:db8::/32"}),
               savedAlias("web", "port", {"80", "443"})};
  c.schedules = {schedule("s1", {window({1}, "08:00", "12:00"), window({5}, "22:00", "02:00")}),
                 schedule("s2", {window({1}, "08:00", "17:00")}),
                 schedule("bad", {window({1}, "8:00", "17:00")}), schedule("none", {})};
  objects::Service web;
  web.name = "web";
  web.protocol = "tcp";
  web.ports = "80,443";
  c.services = {web};
  objects::GatewayDef gw;
  gw.name = "wan2";
  gw.fwmark = 4097;
  c.gateways = {gw};
  for (const auto& [id, name] : {std::pair{"p1", "voice"}, {"p2", "bulk"}, {"p3", "video"}}) {
    inspection::QoSPipe p;
    p.id = id;
    p.name = name;
    c.inspection.qos.pipes.push_back(p);
  }
  return c;
}

AliasMap aliasMap(const FirewallConfigV2& c) {
  AliasMap m;
  for (const auto& a : c.aliases) m[a.name] = a;
  return m;
}

// Refusals go to `report` when one is given.
Strings render(const FirewallRuleV2& r, std::string_view chain, RenderReport* report = nullptr) {
  const FirewallConfigV2 c = config();
  return renderRuleV2(r, chain, c, aliasMap(c), resolver(), {nullptr, report});
}

// Collects log lines for the duration of a test.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Drop the date prefix and the newline.
      std::string s(line.size() > 20 ? line.substr(20) : line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(std::move(s));
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  Strings lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  Strings lines_;
};

// ---- rule lines ------------------------------------------------------------

struct LineCase {
  const char* name;
  std::string chain;
  FirewallRuleV2 rule;
  Strings want;
};

const Edit kSsh = [](FirewallRuleV2& r) {
  r.protocol = "tcp";
  r.destination_port = single(22);
};

std::vector<LineCase> lineCases() {
  const std::string c1 = " comment \"r1\"";
  return {
      {"ipv4 ssh pass is pinned to its family", "input", quickV4Rule("r1", kSsh),
       {"meta nfproto ipv4 meta l4proto tcp tcp dport 22 counter accept" + c1}},
      {"the description joins the comment", "input",
       quickV4Rule("r1", [](auto& r) {
         kSsh(r);
         r.description = "ssh in";
       }),
       {"meta nfproto ipv4 meta l4proto tcp tcp dport 22 counter accept comment \"r1 ssh in\""}},
      {"a comment cannot close its quotes", "input",
       quickV4Rule("r1", [](auto& r) { r.description = "say \"hi\"\nnow"; }),
       {"meta nfproto ipv4 counter accept comment \"r1 say 'hi' now\""}},
      {"both families without a split: one line, no pin", "input",
       quickV4Rule("r1", [](auto& r) {
         kSsh(r);
         r.ip_version = "both";
       }),
       {"meta l4proto tcp tcp dport 22 counter accept" + c1}},
      {"an IPv4 host splits a both rule; the IPv6 pass has nothing", "input",
       quickV4Rule("r1", [](auto& r) {
         r.ip_version = "both";
         r.source = ep("host", "192.0.2.1");
       }),
       {"ip saddr == 192.0.2.1 counter accept" + c1}},
      {"an address match binds the family without a pin", "forward",
       quickV4Rule("r1", [](auto& r) { r.destination = ep("network", "10.0.0.0/8"); }),
       {"ip daddr == 10.0.0.0/8 counter accept" + c1}},
      {"ICMP types split; ICMP renders in IPv4 only", "input",
       quickV4Rule("r1", [](auto& r) {
         r.ip_version = "both";
         r.protocol = "icmp";
         r.icmp_types = {"echo-request"};
       }),
       {"ip protocol icmp icmp type { echo-request } counter accept" + c1}},
      {"ICMPv6 of an unsplit both rule renders nothing", "input",
       quickV4Rule("r1", [](auto& r) {
         r.ip_version = "both";
         r.protocol = "icmpv6";
       }),
       {}},
      {"ICMPv6 of an ipv6 rule", "input",
       quickV4Rule("r1", [](auto& r) {
         r.ip_version = "ipv6";
         r.protocol = "icmpv6";
       }),
       {"meta nfproto ipv6 ip6 nexthdr icmpv6 counter accept" + c1}},
      {"forward both with interfaces: two copies times three windows", "forward",
       quickV4Rule("r1", [](auto& r) {
         r.direction = "both";
         r.interfaces = {"eth1"};
         r.schedule = "s1";
       }),
       {"meta nfproto ipv4 iifname { \"eth1\" } meta day { Monday } meta hour \"08:00\"-\"12:00\" "
        "counter accept" + c1,
        "meta nfproto ipv4 iifname { \"eth1\" } meta day { Friday } meta hour "
        "\"22:00\"-\"23:59:59\" counter accept" + c1,
        "meta nfproto ipv4 iifname { \"eth1\" } meta day { Friday } meta hour "
        "\"00:00:00\"-\"02:00\" counter accept" + c1,
        "meta nfproto ipv4 oifname { \"eth1\" } meta day { Monday } meta hour \"08:00\"-\"12:00\" "
        "counter accept" + c1,
        "meta nfproto ipv4 oifname { \"eth1\" } meta day { Friday } meta hour "
        "\"22:00\"-\"23:59:59\" counter accept" + c1,
        "meta nfproto ipv4 oifname { \"eth1\" } meta day { Friday } meta hour "
        "\"00:00:00\"-\"02:00\" counter accept" + c1}},
      {"hairpin zones in forward", "forward",
       quickV4Rule("r1", [](auto& r) {
         r.source_zones = {"lan"};
         r.destination_zones = {"guest"};
       }),
       {}},
      {"hairpin zones with invert_interface", "forward",
       quickV4Rule("r1", [](auto& r) {
         r.source_zones = {"lan"};
         r.destination_zones = {"guest"};
         r.invert_interface = true;
       }),
       {"meta nfproto ipv4 iifname != { \"eth1\" } oifname { \"eth1\" } counter accept" + c1}},
      {"zones on both sides in forward", "forward",
       quickV4Rule("r1", [](auto& r) {
         r.source_zones = {"lan"};
         r.destination_zones = {"dmz"};
       }),
       {"meta nfproto ipv4 iifname { \"eth1\" } oifname { \"eth2\", \"eth3\" } counter accept" +
        c1}},
      {"a source zone without interfaces", "forward",
       quickV4Rule("r1", [](auto& r) { r.source_zones = {"empty"}; }), {}},
      {"a destination zone that no longer exists leaves no match", "forward",
       quickV4Rule("r1", [](auto& r) { r.destination_zones = {"gone"}; }), {}},
      {"egress interfaces in output", "output",
       quickV4Rule("r1", [](auto& r) {
         r.direction = "out";
         r.interfaces = {"eth0"};
       }),
       {"meta nfproto ipv4 oifname { \"eth0\" } counter accept" + c1}},
      {"the firewall's addresses in IPv6", "input",
       quickV4Rule("r1", [](auto& r) {
         r.ip_version = "ipv6";
         r.destination = ep("this_firewall");
       }),
       {"ip6 daddr { 2001:db8:1::1 } counter accept" + c1}},
      {"a MAC source keeps the pin", "input",
       quickV4Rule("r1", [](auto& r) { r.source = ep("mac", "AA-BB-CC-DD-EE-FF"); }),
       {"meta nfproto ipv4 ether saddr == aa:bb:cc:dd:ee:ff counter accept" + c1}},
      {"the first user group only", "input",
       quickV4Rule("r1", [](auto& r) {
         r.ip_version = "both";
         r.user_groups = {"Sales Team", "support"};
       }),
       {"ip saddr @users_sales_team counter accept" + c1}},
      {"user groups have no IPv6 form", "input",
       quickV4Rule("r1", [](auto& r) {
         r.ip_version = "ipv6";
         r.user_groups = {"Sales Team"};
       }),
       {}},
      {"a block rule counts beyond the smaller limit", "input",
       quickV4Rule("r1", [](auto& r) {
         r.action = "block";
         r.max_states = 100;
         r.max_src_conn = 20;
       }),
       {"meta nfproto ipv4 ct count over 20 log level info flags all prefix \"zyt-user block: \" "
        "counter drop" + c1}},
      {"a pass rule acts within its limit", "input",
       quickV4Rule("r1", [](auto& r) { r.max_src_conn = 20; }),
       {"meta nfproto ipv4 ct count 20 counter accept" + c1}},
      {"count, rate and established count of a reject rule", "input",
       quickV4Rule("r1", [](auto& r) {
         r.action = "reject";
         r.max_states = 50;
         r.max_src_conn_rate = 5;
         r.max_established = 10;
       }),
       {"meta nfproto ipv4 ct count over 50 limit rate over 5/second ct count over 10 log level "
        "info flags all prefix \"zyt-user reject: \" counter reject" + c1}},
      {"source OS windows", "input", quickV4Rule("r1", [](auto& r) { r.source_os = "Windows"; }),
       {"ip ttl 65-128 counter accept" + c1}},
      {"an unknown source OS is refused", "input",
       quickV4Rule("r1", [](auto& r) { r.source_os = "macos"; }), {}},
      {"a source OS for both families: TTL and hop limit", "input",
       quickV4Rule("r1", [](auto& r) {
         r.ip_version = "both";
         r.source_os = "bsd";
       }),
       {"ip ttl 129-255 counter accept" + c1, "ip6 hoplimit 129-255 counter accept" + c1}},
      {"a source OS on IPv6 by its hop limit", "input",
       quickV4Rule("r1", [](auto& r) {
         r.ip_version = "ipv6";
         r.source_os = "linux";
       }),
       {"ip6 hoplimit 1-64 counter accept" + c1}},
      {"connection states and DSCP", "input",
       quickV4Rule("r1", [](auto& r) {
         r.state_match = {"new", "established"};
         r.dscp = "46";
       }),
       // The DSCP test binds the family itself: no pin.
       {"ct state { new, established } ip dscp 46 counter accept" + c1}},
      {"DSCP in IPv6", "input",
       quickV4Rule("r1", [](auto& r) {
         r.ip_version = "ipv6";
         r.dscp = "ef";
       }),
       {"ip6 dscp ef counter accept" + c1}},
      {"tag test", "input", quickV4Rule("r1", [](auto& r) { r.match_tag = "guest"; }),
       {"meta nfproto ipv4 meta mark and 0xf000000 == 0xa000000 counter accept" + c1}},
      {"every statement in its place", "forward",
       quickV4Rule("r1", [](auto& r) {
         kSsh(r);
         r.destination_port = single(443);
         r.quick = false;
         r.log = true;
         r.set_priority = "high";
         r.state_timeout = 300;
         r.set_tag = "guest";
         r.schedule = "s2";
         r.set_dscp = "ef";
         r.gateway = "wan2";
         r.reply_to = "wan2";
         r.traffic_shaper_out = "video";
         r.traffic_shaper_in = "p1";
       }),
       {"meta nfproto ipv4 meta l4proto tcp tcp dport 443 meta day { Monday } meta hour "
        "\"08:00\"-\"17:00\" meta priority set 1:1 ct timeout set \"zytto_300\" meta mark set "
        "mark and 0xf0ffffff or 0xa000000 ip dscp set ef meta mark set mark and 0xffff0000 or 0x1001 ct mark set ct "
        "mark and 0xffff0000 or 0x1001 meta mark set mark and 0xffff0000 or 0x1001 meta mark "
        "set mark and 0xff03ffff or 0xc0000 meta mark set mark and 0xff03ffff or 0x40000 log level info "
        "flags all prefix \"zyt-user pass: \" counter meta mark set mark and 0xfffcffff or "
        "0x10000" + c1}},
      {"a DSCP rewrite for both families: one line each, pinned", "forward",
       quickV4Rule("r1", [](auto& r) {
         r.ip_version = "both";
         r.protocol = "tcp";
         r.set_dscp = "ef";
       }),
       {"meta nfproto ipv4 meta l4proto tcp ip dscp set ef counter accept" + c1,
        "meta nfproto ipv6 meta l4proto tcp ip6 dscp set ef counter accept" + c1}},
      {"a service decides protocol and ports", "input",
       quickV4Rule("r1", [](auto& r) {
         r.service = "web";
         r.destination_port = single(8080);
       }),
       {"meta nfproto ipv4 meta l4proto tcp tcp dport { 80,443 } counter accept" + c1}},
      {"a port alias", "forward",
       quickV4Rule("r1", [](auto& r) {
         r.protocol = "tcp";
         r.destination_port = PortSpec{"alias", 0, 0, 0, "web"};
       }),
       {"meta nfproto ipv4 meta l4proto tcp tcp dport @ports_web counter accept" + c1}},
      {"a service that no longer exists", "input", quickV4Rule("r1", [](auto& r) { r.service = "gone"; }), {}},
      {"synproxy", "input",
       quickV4Rule("r1", [](auto& r) {
         kSsh(r);
         r.state_type = "synproxy";
       }),
       {"meta nfproto ipv4 meta l4proto tcp tcp dport 22 counter synproxy mss 1460 wscale 7 "
        "timestamp sack-perm" + c1}},
      {"clear-only TCP flags", "input",
       quickV4Rule("r1", [](auto& r) {
         r.protocol = "tcp";
         r.tcp_flags = {"!syn", "!ack"};
       }),
       {"meta nfproto ipv4 meta l4proto tcp tcp flags & (syn | ack) == 0 counter accept" + c1}},
      {"non-quick block marks its verdict", "forward",
       quickV4Rule("r1", [](auto& r) {
         r.action = "block";
         r.quick = false;
       }),
       {"meta nfproto ipv4 log level info flags all prefix \"zyt-user block: \" counter meta "
        "mark set mark and 0xfffcffff or 0x20000" + c1}},
      {"non-quick web_server_protect has no verdict", "input",
       quickV4Rule("r1", [](auto& r) {
         r.action = "web_server_protect";
         r.quick = false;
       }),
       {"meta nfproto ipv4 counter" + c1}},
      // An exclusion spares its traffic from its own rule alone: the lines
      // test it the other way, and each guard only counts what it spares.
      {"a MAC exclusion in both passes", "forward",
       quickV4Rule("r1", [](auto& r) {
         r.ip_version = "both";
         r.destination = ep("alias", "dual");
         r.exclude_source = ep("mac", "aa:bb:cc:dd:ee:ff");
       }),
       {"ip daddr == @alias_dual_v4 ether saddr == aa:bb:cc:dd:ee:ff counter comment "
        "\"zyt-exclude-src r1\"",
        "ip6 daddr == @alias_dual_v6 ether saddr == aa:bb:cc:dd:ee:ff counter comment "
        "\"zyt-exclude-src r1\"",
        "ip daddr == @alias_dual_v4 ether saddr != aa:bb:cc:dd:ee:ff counter accept" + c1,
        "ip6 daddr == @alias_dual_v6 ether saddr != aa:bb:cc:dd:ee:ff counter accept" + c1}},
      {"an address exclusion in each family it covers", "forward",
       quickV4Rule("r1", [](auto& r) {
         r.ip_version = "both";
         r.exclude_destination = ep("alias", "dual");
       }),
       {"ip daddr == @alias_dual_v4 counter comment \"zyt-exclude-dst r1\"",
        "ip6 daddr == @alias_dual_v6 counter comment \"zyt-exclude-dst r1\"",
        "ip daddr != @alias_dual_v4 counter accept" + c1,
        "ip6 daddr != @alias_dual_v6 counter accept" + c1}},
      {"a guard without its rule's line is not written", "input",
       quickV4Rule("r1", [](auto& r) {
         r.exclude_source = ep("host", "192.0.2.9");
         r.source_os = "amiga";
       }),
       {}},
      {"an exclusion of kind any has no guard", "input",
       quickV4Rule("r1", [](auto& r) { r.exclude_source = ep("any"); }),
       {"meta nfproto ipv4 counter accept" + c1}},
      {"an exclusion that cannot be rendered drops the rule", "input",
       quickV4Rule("r1", [](auto& r) { r.exclude_source = ep("alias", "gone"); }), {}},
      {"no IP version", "input", quickV4Rule("r1", [](auto& r) { r.ip_version = ""; }), {}},
  };
}

TEST(RenderRuleV2, LinesOfEachShape) {
  for (const LineCase& c : lineCases()) {
    EXPECT_EQ(render(c.rule, c.chain), c.want) << c.name;
  }
}

// nft refuses any statement after a queue statement, so the queue ends the
// line: it stands for the verdict of a quick rule and follows the mark of a
// non-quick one. This kernel has no nft_queue, so these lines are compared as
// text only; nft cannot judge them here.
TEST(RenderRuleV2, IpsQueueEndsTheLine) {
  const std::string c1 = " comment \"r1\"";
  EXPECT_EQ(render(quickV4Rule("r1", [](auto& r) { r.inspect_ips = true; }), "forward"),
            Strings{"meta nfproto ipv4 counter queue num 0 bypass" + c1});
  EXPECT_EQ(render(quickV4Rule("r1", [](auto& r) {
                     r.inspect_ips = true;
                     r.quick = false;
                   }),
                   "forward"),
            Strings{"meta nfproto ipv4 counter meta mark set mark and 0xfffcffff or 0x10000 "
                    "queue num 0 bypass" +
                    c1});
}

TEST(RenderRuleV2, ExclusionRefusalIsLoggedPerChainWithoutReportNote) {
  LogCapture logs;
  RenderReport report;
  const FirewallRuleV2 r = quickV4Rule("r1", [](auto& r) {
    r.action = "block";
    r.description = "no gone";
    r.exclude_source = ep("alias", "gone");
  });
  EXPECT_EQ(render(r, "input", &report), Strings{});
  EXPECT_EQ(render(r, "forward", &report), Strings{});
  EXPECT_EQ(report.publish({{"r1", {"input", "forward"}}}).at("r1").field, "rule");

  const Strings lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "ERROR firewall: rule r1 (no gone) NOT rendered in chain input — exclusion source "
            "references alias \"gone\", which does not exist. The rule is ABSENT from the "
            "ruleset until this is fixed; rendering it without its exclusion source would apply "
            "it to traffic the admin excluded.");
  EXPECT_NE(lines[1].find("NOT rendered in chain forward"), std::string::npos);
}

// ---- refusals and their log lines -------------------------------------------

// The report's reason for a rule that noted none.
const std::string kNoRuleLine =
    "the firewall renderer produced no nftables line for this rule, so nothing in the loaded "
    "ruleset implements it. Check the rule's IP version, addresses and zones; `journalctl -u "
    "zyt-api` names the exact cause.";

struct RefusalCase {
  const char* name;
  std::string chain;
  FirewallRuleV2 rule;
  std::string field;
  std::string reason;  // the noted reason, before the report's closing sentence; "" none
  std::string log;     // the one log line expected; "" none; "*" one naming the reason
};

std::vector<RefusalCase> refusalCases() {
  return {
      {"a source of the other family", "input",
       quickV4Rule("r1", [](auto& r) {
         r.ip_version = "ipv6";
         r.source = ep("host", "192.0.2.1");
       }),
       "source", "source \"host\" has no IPv6 address, so this rule has no IPv6 form to render.",
       ""},
      {"a destination the firewall has no address for", "input",
       quickV4Rule("r1", [](auto& r) { r.destination = ep("iface_address", "wg9"); }), "destination",
       "destination \"Interface address (wg9)\" has no IPv4 address, so this rule has no IPv4 "
       "form to render.",
       ""},
      {"hairpin", "forward",
       quickV4Rule("r1", [](auto& r) {
         r.source_zones = {"lan"};
         r.destination_zones = {"guest"};
       }),
       "interface scope",
       "this rule resolves to iifname \"eth1\" together with oifname \"eth1\", so a packet would "
       "have to arrive on eth1 and leave via eth1 to match it.",
       "rule r1: resolves to iifname \"eth1\" together with oifname \"eth1\" in the forward chain "
       "— rule NOT rendered (a packet would have to arrive on eth1 and leave via eth1 to "
       "match). Scope one side to a different zone or interface."},
      {"a zone that does not exist", "forward",
       quickV4Rule("r1", [](auto& r) { r.destination_zones = {"gone"}; }),
       "destination zone \"gone\"",
       "zone \"gone\" does not exist, so the rule is not rendered rather than rendered without "
       "its zone match, which would apply it to every interface.",
       "rule r1: chain forward: zone \"gone\" does not exist, so the rule is not rendered rather "
       "than rendered without its zone match, which would apply it to every interface. — rule "
       "NOT rendered"},
      {"every narrowing dropped", "output",
       quickV4Rule("r1", [](auto& r) {
         r.action = "block";
         r.direction = "out";
         r.source_zones = {"lan"};
       }),
       "match expressions",
       "every narrowing this rule carries was dropped in the output chain — a zone or interface "
       "constraint that does not exist there, or a zone that no longer exists — leaving a line "
       "that would match ALL traffic on that hook. The rule is not rendered at all.",
       "rule r1: chain output family ip rendered NO match expressions although the rule "
       "specifies a source, destination, zone or interface — rule NOT rendered (it would match "
       "all traffic)"},
      {"an interface name nft cannot take", "input",
       quickV4Rule("r1", [](auto& r) { r.interfaces = {"eth0\" } accept #"}; }), "interface scope",
       "invalid interface name \"eth0\\\" } accept #\": only names of 1 to 15 letters, digits "
       "and \"_.-:@+\" can be written into the ruleset, so the rule is not rendered rather than "
       "bound to other interfaces.",
       "rule r1: chain input family ip: invalid interface name \"eth0\\\" } accept #\": only "
       "names of 1 to 15 letters, digits and \"_.-:@+\" can be written into the ruleset, so the "
       "rule is not rendered rather than bound to other interfaces. — rule NOT rendered"},
      {"a connection state nft does not know", "input",
       quickV4Rule("r1", [](auto& r) { r.state_match = {"new", "new } accept"}; }), "state match",
       "connection state \"new } accept\" is not one of new, established, related, invalid, "
       "untracked, so the rule is not rendered.",
       "rule r1: chain input family ip: connection state \"new } accept\" is not one of new, "
       "established, related, invalid, untracked, so the rule is not rendered. — rule NOT "
       "rendered"},
      {"a DSCP value outside 0-63", "input", quickV4Rule("r1", [](auto& r) { r.dscp = "64"; }), "dscp",
       "DSCP value \"64\" is not a DSCP name (cs0-cs7, af11-af43, ef, be, lephb, va) or a number "
       "from 0 to 63, so the rule is not rendered.",
       "rule r1: chain input family ip: DSCP value \"64\" is not a DSCP name (cs0-cs7, "
       "af11-af43, ef, be, lephb, va) or a number from 0 to 63, so the rule is not rendered. — "
       "rule NOT rendered"},
      {"a schedule window that cannot be written", "input",
       quickV4Rule("r1", [](auto& r) { r.schedule = "bad"; }), "schedule",
       "schedule \"sched bad\" has a window that cannot be written into the ruleset (schedule "
       "window time \"8:00\" is not HH:MM), so the rule is not rendered rather than rendered "
       "without its time limit.",
       "rule r1: chain input: schedule \"sched bad\" has a window that cannot be written into "
       "the ruleset (schedule window time \"8:00\" is not HH:MM), so the rule is not rendered "
       "rather than rendered without its time limit. — rule NOT rendered"},
      {"a schedule that is gone", "input", quickV4Rule("r1", [](auto& r) { r.schedule = "gone"; }),
       "schedule",
       "the schedule \"gone\" does not exist, so the rule is not rendered rather than rendered "
       "without its time limit.",
       "rule r1: chain input: the schedule \"gone\" does not exist, so the rule is not rendered "
       "rather than rendered without its time limit. — rule NOT rendered"},
      {"a schedule without a window", "input",
       quickV4Rule("r1", [](auto& r) { r.schedule = "none"; }), "schedule",
       "schedule \"sched none\" has no window, so the rule is not rendered rather than rendered "
       "without its time limit.",
       "*"},
      {"a count nft would wrap", "input", quickV4Rule("r1", [](auto& r) { r.max_established = 4294967296; }),
       "max_established",
       "max_established 4294967296 is more than nft can hold as a connection count (at most "
       "4294967295), so the rule is not rendered.",
       "rule r1: chain input family ip: max_established 4294967296 is more than nft can hold as "
       "a connection count (at most 4294967295), so the rule is not rendered. — rule NOT "
       "rendered"},
      {"a state timeout the kernel would wrap", "input",
       quickV4Rule("r1", [](auto& r) { r.state_timeout = 4294967297; }), "state_timeout",
       "state_timeout 4294967297 is more than nft can hold as a state timeout (at most 4294967), "
       "so the rule is not rendered.",
       "*"},
      {"a TCP flag nft does not know", "input",
       quickV4Rule("r1", [](auto& r) {
         r.protocol = "tcp";
         r.tcp_flags = {"syn", "bogus"};
       }),
       "tcp flags",
       "TCP flag \"bogus\" is not one of fin, syn, rst, psh, ack, urg, ecn, cwr (with an optional "
       "leading \"!\"), so the rule is not rendered.",
       "*"},
      {"a port under a protocol without ports", "input",
       quickV4Rule("r1", [](auto& r) { r.destination_port = single(22); }), "destination port",
       "the destination port is set, but protocol \"any\" has no port to match it on; the rule is "
       "not rendered rather than matching every port.",
       "*"},
      {"a DSCP rewrite outside its list", "input", quickV4Rule("r1", [](auto& r) { r.set_dscp = "x"; }),
       "set_dscp",
       "set_dscp \"x\" is not a DSCP name (cs0-cs7, af11-af43, ef, be, lephb, va) or a number "
       "from 0 to 63, so it cannot be written into the ruleset.",
       "*"},
      {"a logged action that is not one of the four", "input",
       quickV4Rule("r1", [](auto& r) {
         r.action = "allow\" accept";
         r.log = true;
       }),
       "action",
       "action \"allow\\\" accept\" is not pass, block, reject or web_server_protect, so it "
       "cannot be written into the log prefix of the ruleset.",
       "*"},
      {"an empty zone is logged only", "forward", quickV4Rule("r1", [](auto& r) { r.source_zones = {"empty"}; }),
       "rule", "",  // the report's own reason
       "firewall: rule r1 () in chain forward is scoped to source zone \"empty\", which has no "
       "member interfaces -- rule NOT rendered (rendering it would match every interface, not "
       "zone \"empty\")"},
      {"user groups in IPv6 are reported, not logged", "input",
       quickV4Rule("r1", [](auto& r) {
         r.ip_version = "ipv6";
         r.user_groups = {"staff"};
       }),
       "user_groups",
       "the user-group address sets hold IPv4 addresses only, so the rule has no IPv6 line rather "
       "than an IPv6 line without its user-group match.",
       ""},
  };
}

TEST(RenderRuleV2, RefusalsAreNotedAndLogged) {
  for (const RefusalCase& c : refusalCases()) {
    LogCapture logs;
    RenderReport report;
    EXPECT_EQ(render(c.rule, c.chain, &report), Strings{}) << c.name;
    const RenderRefusalRecord rec = report.publish({{"r1", {c.chain}}}).at("r1");
    EXPECT_EQ(rec.field, c.field) << c.name;
    EXPECT_EQ(rec.reason, c.reason.empty() ? kNoRuleLine
                                           : c.reason +
                                                 " No line was rendered in any chain it belongs "
                                                 "to (" + c.chain + ").")
        << c.name;
    const Strings lines = logs.lines();
    if (c.log == "*") {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      const std::string noted = rec.reason.substr(0, rec.reason.find(" No line was rendered"));
      EXPECT_NE(lines[0].find(noted), std::string::npos) << c.name << ": " << lines[0];
    } else {
      EXPECT_EQ(lines, c.log.empty() ? Strings{} : Strings{c.log}) << c.name;
    }
  }
}

TEST(RenderRuleV2, TheFirstRefusalOfTheRenderStands) {
  RenderReport report;
  // The IPv6 pass refuses the source; a later chain refuses nothing new.
  const FirewallRuleV2 r = quickV4Rule("r1", [](auto& r) {
    r.ip_version = "both";
    r.source = ep("host", "192.0.2.1");
  });
  EXPECT_EQ(render(r, "input", &report).size(), 1u);
  EXPECT_EQ(render(quickV4Rule("r1", [](auto& r) { r.destination_zones = {"gone"}; }), "forward", &report),
            Strings{});
  EXPECT_EQ(report.publish({{"r1", {"input", "forward"}}}).at("r1").field, "source");
}

// A rule id or description holding a line feed (a hand edit or a restore)
// must not start a forged line in the service's log: every refusal's log line
// carries it escaped as %q escapes it.
TEST(RenderRuleV2, ValuesInLogLinesCannotForgeALine) {
  const std::string forged = "x\n2026/01/01 00:00:00 forged";
  const std::vector<std::pair<std::string, FirewallRuleV2>> cases = {
      {"forward", quickV4Rule("r1", [](auto& r) {
         r.source_zones = {"lan"};
         r.destination_zones = {"guest"};
       })},
      {"forward", quickV4Rule("r1", [](auto& r) { r.destination_zones = {"gone"}; })},
      {"input", quickV4Rule("r1", [](auto& r) { r.dscp = "64"; })},
      {"input", quickV4Rule("r1", [](auto& r) { r.schedule = "bad"; })},
      {"input", quickV4Rule("r1", [](auto& r) { r.exclude_source = ep("alias", "gone"); })},
      {"forward", quickV4Rule("r1", [](auto& r) { r.source_zones = {"empty"}; })},
      {"forward", quickV4Rule("r1", [](auto& r) {
         r.action = "block";
         r.source_zones = {"empty"};
       })},
      {"input", quickV4Rule("r1", [](auto& r) { r.source = ep("iface_address", "wg9"); })},
  };
  for (auto [chain, r] : cases) {
    r.id = "r1" + forged;
    r.description = "desc" + forged;
    LogCapture logs;
    EXPECT_EQ(render(r, chain), Strings{});
    const Strings lines = logs.lines();
    for (const std::string& l : lines) {
      EXPECT_EQ(l.find('\n'), std::string::npos) << l;
      EXPECT_NE(l.find("r1x\\n2026/01/01 00:00:00 forged"), std::string::npos) << l;
    }
  }
}

// ---- pure helpers ------------------------------------------------------------

TEST(RenderFamilies, ByIpVersionAndSplitReasons) {
  struct Case {
    const char* name;
    FirewallRuleV2 rule;
    bool split;
    Strings families;
  };
  const Case cases[] = {
      {"ipv4", quickV4Rule("r1"), false, {"ip"}},
      {"ipv6", quickV4Rule("r1", [](auto& r) { r.ip_version = "ipv6"; }), false, {"ip6"}},
      {"both unsplit", quickV4Rule("r1", [](auto& r) { r.ip_version = "both"; }), false, {"ip"}},
      {"unknown version", quickV4Rule("r1", [](auto& r) { r.ip_version = "IPv4"; }), false, {}},
      {"both with a host", quickV4Rule("r1", [](auto& r) {
         r.ip_version = "both";
         r.destination = ep("host", "2001:db8::1");
       }),
       true, {"ip", "ip6"}},
      {"a MAC source does not split", quickV4Rule("r1", [](auto& r) {
         r.ip_version = "both";
         r.source = ep("mac", "aa:bb:cc:dd:ee:ff");
       }),
       false, {"ip"}},
      {"an empty kind does not split", quickV4Rule("r1", [](auto& r) {
         r.ip_version = "both";
         r.source = ep("");
       }),
       false, {"ip"}},
      {"an exclusion splits", quickV4Rule("r1", [](auto& r) {
         r.ip_version = "both";
         r.exclude_destination = ep("this_firewall");
       }),
       true, {"ip", "ip6"}},
      {"ICMP types split", quickV4Rule("r1", [](auto& r) {
         r.ip_version = "both";
         r.icmp_types = {"echo-request"};
       }),
       true, {"ip", "ip6"}},
      {"a DSCP test splits", quickV4Rule("r1", [](auto& r) {
         r.ip_version = "both";
         r.dscp = "cs1";
       }),
       true, {"ip", "ip6"}},
      {"a DSCP rewrite splits", quickV4Rule("r1", [](auto& r) {
         r.ip_version = "both";
         r.set_dscp = "ef";
       }),
       true, {"ip", "ip6"}},
      {"ipv4 with a split reason still renders IPv4 only", quickV4Rule("r1", [](auto& r) {
         r.source = ep("loopback");
       }),
       true, {"ip"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ruleNeedsFamilySplit(c.rule), c.split) << c.name;
    EXPECT_EQ(renderFamilies(c.rule), c.families) << c.name;
  }
}

TEST(RuleIfaceVariants, OnlyForwardBothWithInterfacesSplits) {
  const FirewallRuleV2 both = quickV4Rule("r1", [](auto& r) {
    r.direction = "both";
    r.interfaces = {"eth1"};
  });
  const auto v = ruleIfaceVariants(both, "forward");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].direction, "in");
  EXPECT_EQ(v[1].direction, "out");
  EXPECT_EQ(v[1].interfaces, Strings{"eth1"});
  EXPECT_EQ(ruleIfaceVariants(both, "input").size(), 1u);
  EXPECT_EQ(ruleIfaceVariants(quickV4Rule("r1", [](auto& r) { r.direction = "both"; }), "forward").size(),
            1u);
  EXPECT_EQ(ruleIfaceVariants(quickV4Rule("r1", [](auto& r) { r.interfaces = {"eth1"}; }), "forward")[0]
                .direction,
            "in");
}

TEST(LineParts, StatementsMatchesAndFamilyBinding) {
  for (const char* statement :
       {"meta mark set 0x1001", "meta priority set 1:1", "ct mark set 0x1", "ct timeout set \"x\"",
        "ip dscp set ef", "ip6 dscp set ef"}) {
    EXPECT_FALSE(nftPartIsMatch(statement)) << statement;
  }
  for (const char* match : {"meta mark and 0xf000000 == 0xa000000", "ip dscp ef",
                            "ct count over 5", "ct state { new }", "limit rate 5/second"}) {
    EXPECT_TRUE(nftPartIsMatch(match)) << match;
  }
  EXPECT_FALSE(hasMatchExpr({"ip dscp set ef", "meta mark set 0x1001"}));
  EXPECT_TRUE(hasMatchExpr({"ip dscp set ef", "meta l4proto tcp"}));
  EXPECT_FALSE(hasFamilyBoundExpr({"ip dscp set ef", "meta l4proto tcp", "iifname { \"ip\" }"}));
  EXPECT_TRUE(hasFamilyBoundExpr({"meta l4proto tcp", "icmpv6 type { echo-request }"}));
  EXPECT_TRUE(hasFamilyBoundExpr({"meta nfproto ipv6"}));
  EXPECT_FALSE(hasFamilyBoundExpr({"ipx"}));

  EXPECT_EQ(familyPinFor(quickV4Rule("r1"), "ip"), "meta nfproto ipv4");
  EXPECT_EQ(familyPinFor(quickV4Rule("r1", [](auto& r) { r.ip_version = "both"; }), "ip"), "");
  EXPECT_EQ(familyPinFor(quickV4Rule("r1", [](auto& r) {
                           r.ip_version = "both";
                           r.source = ep("network", "2001:db8::/32");
                         }),
                         "ip6"),
            "meta nfproto ipv6");

  EXPECT_TRUE(ifacesAreHairpin({"eth1"}, {"eth1"}));
  EXPECT_FALSE(ifacesAreHairpin({"eth1"}, {"eth2"}));
  EXPECT_FALSE(ifacesAreHairpin({"eth1", "eth2"}, {"eth1"}));
  EXPECT_FALSE(ifacesAreHairpin({}, {}));

  EXPECT_EQ(sourceOSTTLRange("linux"), "1-64");
  EXPECT_EQ(sourceOSTTLRange("windows"), "65-128");
  EXPECT_EQ(sourceOSTTLRange("bsd"), "129-255");
  EXPECT_EQ(sourceOSTTLRange("Linux"), "");

  const auto m = schedulesMap({schedule("a", {}), schedule("a", {window({1}, "", "")})});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("a").windows.size(), 1u);
}

// ---- judged by nft -----------------------------------------------------------

class RenderRuleNft : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(test::enterPrivateNetns(&why)) << why;
  }
};

TEST_F(RenderRuleNft, EveryLineShapeLoads) {
  std::map<std::string, Strings> byChain;
  for (const LineCase& c : lineCases()) {
    for (const std::string& l : render(c.rule, c.chain)) byChain[c.chain].push_back(l);
  }
  std::vector<test::NftChain> chains;
  size_t n = 0;
  for (const auto& [chain, lines] : byChain) {
    chains.push_back({chain, lines, "filter - 150"});
    n += lines.size();
  }
  ASSERT_GT(n, 40u);
  EXPECT_EQ(test::nftCheckRefusal(test::nftTable(
                "zyt_user",
                {"ct timeout zytto_300 { protocol tcp; policy = { established: 300 }; }",
                 "set alias_dual_v4 { type ipv4_addr; flags interval; elements = { 198.51.100.0/24 } }",
                 "set alias_dual_v6 { type ipv6_addr; flags interval; elements = { 2001:db8::/32 } }",
                 "set ports_web { type inet_service; flags interval; elements = { 80, 443 } }",
                 "set users_sales_team { type ipv4_addr; flags dynamic,timeout; timeout 12h; }"},
                chains)),
            "");
}

}  // namespace
}  // namespace zyt::firewall
