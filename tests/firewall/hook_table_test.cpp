// The table of what each match means at each hook, and the script judged
// by it: every rule line read back from its chain, each match it carries
// looked up at that chain's hook.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "firewall/compiler/hook_table.h"
#include "firewall/compiler/render_ruleset.h"
#include "model/config_store.h"
#include "platform/text.h"
#include "support/firewall_builders.h"

namespace zyt::firewall {
namespace {

TEST(HookTable, EveryMatchKindHasARowAtEveryHook) {
  for (const MatchKind kind : kMatchKinds) {
    for (const Hook hook : kHooks) {
      const auto row = hookRow(kind, hook);
      ASSERT_TRUE(row) << matchKindName(kind) << " at " << hookName(hook);
      EXPECT_EQ(row->meaning == HookMeaning::Same, row->why.empty())
          << matchKindName(kind) << " at " << hookName(hook) << ": a row that differs says why";
    }
  }
  // A filter line means what it says.
  for (const Hook hook : {Hook::Input, Hook::Forward}) {
    for (const MatchKind kind : kMatchKinds) {
      EXPECT_EQ(hookRow(kind, hook)->meaning, HookMeaning::Same) << matchKindName(kind);
    }
  }
}

TEST(HookTable, AdjustedAndUntestableMatches) {
  struct Case {
    MatchKind kind;
    Hook hook;
    std::string part;
    std::string want;  // "" refused
  };
  const std::vector<Case> cases = {
      {MatchKind::SourceOS, Hook::RoutePre, "ip ttl 1-64", "ip ttl 2-65"},
      {MatchKind::SourceOS, Hook::Redirect, "ip ttl 65-128", "ip ttl 66-129"},
      {MatchKind::SourceOS, Hook::RoutePre, "ip6 hoplimit 129-255", "ip6 hoplimit 130-255"},
      {MatchKind::SourceOS, Hook::Forward, "ip ttl 1-64", "ip ttl 1-64"},
      {MatchKind::SourceOS, Hook::RouteOutput, "ip ttl 1-64", "ip ttl 1-64"},
      {MatchKind::Egress, Hook::Redirect, "oifname { \"wan1\" }",
       "fib daddr . mark oifname { \"wan1\" }"},
      {MatchKind::Egress, Hook::RoutePre, "oifname != { \"wan1\" }",
       "fib daddr . mark oifname != { \"wan1\" }"},
      {MatchKind::Egress, Hook::Forward, "oifname { \"wan1\" }", "oifname { \"wan1\" }"},
      {MatchKind::LinkAddress, Hook::Output, "ether saddr != 02:00:00:00:00:01", ""},
      {MatchKind::LinkAddress, Hook::Forward, "ether saddr 02:00:00:00:00:01",
       "ether saddr 02:00:00:00:00:01"},
      {MatchKind::Limit, Hook::RoutePre, "limit rate 2/second", ""},
      {MatchKind::Limit, Hook::Redirect, "ct count 5", ""},
      {MatchKind::Tag, Hook::RouteOutput, "meta mark and 0xf000000 == 0x1000000", ""},
      {MatchKind::Translated, Hook::RoutePre, "ct status dnat", ""},
  };
  for (const Case& c : cases) {
    const Built<std::string> b = matchAtHook(c.kind, c.hook, c.part);
    SCOPED_TRACE(c.part + " at " + std::string(hookName(c.hook)));
    EXPECT_EQ(b.ok() ? b.value : "", c.want);
    if (!b.ok()) {
      EXPECT_NE(b.reason().find(hookName(c.hook)), std::string::npos) << b.reason();
    }
  }
}

// The chain a line stands in, as its hook.
std::map<std::string, Hook> chainHooks() {
  return {{"zyt_user/input", Hook::Input},          {"zyt_user/forward", Hook::Forward},
          {"zyt_user/output", Hook::Output},        {"zyt_user/prerouting", Hook::RoutePre},
          {"zyt_user/route_output", Hook::RouteOutput},
          {"zyt_user/inspect_redirect", Hook::Redirect},
          {"zyt_nat/prerouting", Hook::NatPre},     {"zyt_nat/postrouting", Hook::NatPost}};
}

// The kinds a rendered line tests, read from its text.
std::vector<MatchKind> kindsIn(const std::string& line) {
  const std::pair<const char*, MatchKind> marks[] = {
      {"ether saddr", MatchKind::LinkAddress}, {"ip ttl", MatchKind::SourceOS},
      {"ip6 hoplimit", MatchKind::SourceOS},   {"ct status dnat", MatchKind::Translated},
      {"limit rate", MatchKind::Limit},        {"ct count", MatchKind::Limit},
      {"oifname", MatchKind::Egress},          {"meta mark and 0xf000000", MatchKind::Tag}};
  std::vector<MatchKind> out;
  for (const auto& [text, kind] : marks) {
    if (line.find(text) != std::string::npos) out.push_back(kind);
  }
  return out;
}

// Rules with a match of each kind that differs somewhere, beside gateways,
// redirects and a port forward; every line of the script judged at its hook.
TEST(HookTable, EveryLineOfTheScriptMeansAtItsHookWhatItsRuleSays) {
  FirewallConfigV2 cfg = defaultFirewallConfig();
  objects::GatewayDef gw;
  gw.id = "gw_wan1";
  gw.name = "wan1";
  gw.interface = "eth2";
  gw.next_hop_ip = "192.0.2.2";
  gw.fwmark = 0x1000;
  gw.table_id = 1000;
  cfg.gateways = {gw};
  cfg.zones = {test::zone("second", {"eth2"})};
  cfg.zones[0].id = "zone_second";
  auto rule = [](std::string id, int64_t pos, const test::RuleEdit& e) {
    return test::quickV4Rule(std::move(id), [&](FirewallRuleV2& r) {
      r.position = pos;
      r.source = test::endpoint("network", "10.0.0.0/24");
      e(r);
    });
  };
  cfg.rules = {
      rule("linux", 1, [](auto& r) { r.source_os = "linux"; }),
      rule("via_wan1", 2, [](auto& r) { r.gateway = "wan1"; }),
      rule("web_out", 3, [](auto& r) {
        r.protocol = "tcp";
        r.destination_zones = {"second"};
        r.inspect_web_filter = true;
      }),
      rule("win_web", 4, [](auto& r) {
        r.protocol = "tcp";
        r.source_os = "windows";
        r.inspect_web_filter = true;
      }),
      rule("limited", 5, [](auto& r) {
        r.max_src_conn_rate = 2;
        r.gateway = "wan1";
      }),
      rule("mac_out", 6, [](auto& r) {
        r.direction = "out";
        r.action = "block";
        r.source = test::endpoint("any");
        r.protocol = "tcp";
        r.destination_port = test::single(9000);
        r.exclude_source = test::endpoint("mac", "02:00:00:00:00:01");
      }),
  };
  // Every NAT kind, the NAT table's two hooks.
  cfg.nat = test::natRulesOfEveryKind();
  test::FakeResolver resolver;
  RenderInputs in;
  in.resolver = &resolver;
  const RenderResult r = compileRuleset(cfg, in);

  const std::map<std::string, Hook> hooks = chainHooks();
  std::string table, chain;
  std::map<Hook, int> judged;
  for (const std::string& raw : text::split(r.script, "\n")) {
    const std::string line(text::trimSpace(raw));
    if (line.starts_with("table inet ")) table = line.substr(11, line.find(' ', 11) - 11);
    if (line.starts_with("chain ")) chain = line.substr(6, line.find(' ', 6) - 6);
    const auto it = hooks.find(table + "/" + chain);
    if (it == hooks.end() || line.starts_with("chain ") || line.starts_with("type ")) continue;
    const Hook hook = it->second;
    ++judged[hook];
    for (const MatchKind kind : kindsIn(line)) {
      const auto row = hookRow(kind, hook);
      ASSERT_TRUE(row);
      EXPECT_NE(row->meaning, HookMeaning::Untestable)
          << matchKindName(kind) << " at " << hookName(hook) << ": " << line;
    }
    const bool beforeHop = hook == Hook::RoutePre || hook == Hook::Redirect;
    for (const char* filterRange : {"ip ttl 1-64", "ip ttl 65-128"}) {
      EXPECT_EQ(line.find(filterRange) != std::string::npos && beforeHop, false) << line;
    }
    const bool markedRoute = line.find("fib daddr . mark oifname") != std::string::npos;
    if (line.find("oifname") != std::string::npos && beforeHop) {
      EXPECT_TRUE(markedRoute) << line;
    }
    if (!beforeHop) {
      EXPECT_FALSE(markedRoute) << line;
    }
  }
  for (const Hook hook : {Hook::Forward, Hook::Output, Hook::RoutePre, Hook::Redirect,
                          Hook::NatPre, Hook::NatPost}) {
    EXPECT_GT(judged[hook], 0) << hookName(hook) << "\n" << r.script;
  }
  EXPECT_NE(r.script.find("ip ttl 2-65"), std::string::npos) << r.script;
  EXPECT_NE(r.script.find("ip ttl 66-129"), std::string::npos) << r.script;
  // The output line that cannot test its MAC exclusion is not loaded (the
  // statistics list it, render_refusals.h); the forward line is.
  size_t macLines = 0;
  for (const std::string& l : text::split(r.script, "\n")) {
    if (l.find("comment \"mac_out\"") != std::string::npos) ++macLines;
  }
  EXPECT_EQ(macLines, 1u) << r.script;
}

}  // namespace
}  // namespace zyt::firewall
