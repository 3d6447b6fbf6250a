#include "firewall/compiler/rule_marks.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/nft_check.h"
#include "support/netns.h"

namespace zyt::firewall {
namespace {

using Strings = std::vector<std::string>;

FirewallRuleV2 rule(std::function<void(FirewallRuleV2&)> edit) {
  FirewallRuleV2 r;
  r.id = "r1";
  r.action = "pass";
  r.quick = true;
  edit(r);
  return r;
}

inspection::QoSPipe pipe(std::string id, std::string name) {
  inspection::QoSPipe p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

objects::GatewayDef gateway(std::string name, uint32_t fwmark) {
  objects::GatewayDef g;
  g.name = std::move(name);
  g.fwmark = fwmark;
  return g;
}

FirewallConfigV2 marksConfig() {
  FirewallConfigV2 c;
  c.inspection.qos.pipes = {pipe("p1", "voice"), pipe("p2", "bulk"), pipe("p3", "video")};
  c.gateways = {gateway("wan2", 4097), gateway("dup", 0x1002), gateway("dup", 0x1003)};
  return c;
}

// Every statement of a line in rendering order, as the renderer joins them.
Strings statementsOf(const FirewallRuleV2& r, std::string_view family,
                     const FirewallConfigV2& cfg, std::string_view proto = "tcp") {
  Strings out = statementsFirst(r);
  const StatementParts second = statementsSecond(r, family, cfg, gatewaysMap(cfg.gateways));
  const StatementParts tail = statementsTail(r, proto);
  EXPECT_TRUE(second.ok()) << second.reason();
  EXPECT_TRUE(tail.ok()) << tail.reason();
  out.insert(out.end(), second.value.begin(), second.value.end());
  out.insert(out.end(), tail.value.begin(), tail.value.end());
  return out;
}

TEST(TagMark, Fnv1aModFifteen) {
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"abc", 0xc000000},  {"guest", 0xa000000}, {"voip", 0x1000000},
      {"", 0x2000000},     // 0x811c9dc5 unchanged
      {"Guest", 0x4000000},  // case matters
      {"\xff", 0xc000000},   // bytes count as unsigned
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(tagMark(name), want) << name;
}

TEST(QosMarkForPipe, ListPlaceGivesTheMark) {
  FirewallConfigV2 cfg = marksConfig();
  struct Case {
    std::string ref;
    PipeMark want;
  };
  for (const Case& c : std::vector<Case>{
           {"video", {0xc0000, true}},
           {"p1", {0x40000, true}},
           {"bulk", {0x80000, true}},
           {"nosuch", {0, false}},
       }) {
    const PipeMark m = qosMarkForPipe(cfg, c.ref);
    EXPECT_EQ(m.found, c.want.found) << c.ref;
    EXPECT_EQ(m.mark, c.want.mark) << c.ref;
  }

  // Name and id are both compared on each pipe before the next.
  cfg.inspection.qos.pipes = {pipe("x", "a"), pipe("y", "x")};
  EXPECT_EQ(qosMarkForPipe(cfg, "x").mark, 0x40000u);

  cfg.inspection.qos.pipes.clear();
  for (int i = 1; i <= 63; ++i) {
    cfg.inspection.qos.pipes.push_back(pipe("id" + std::to_string(i), "n" + std::to_string(i)));
  }
  EXPECT_EQ(qosMarkForPipe(cfg, "n62").mark, 0xf80000u);
  EXPECT_TRUE(qosMarkForPipe(cfg, "id62").found);
  EXPECT_FALSE(qosMarkForPipe(cfg, "n63").found);

  cfg.inspection.qos.pipes.clear();
  EXPECT_FALSE(qosMarkForPipe(cfg, "n1").found);
}

TEST(GatewaysMap, LaterOfOneNameWins) {
  const auto m = gatewaysMap(marksConfig().gateways);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("dup").fwmark, 0x1003u);
  EXPECT_EQ(stateTimeoutObjName(600), "zytto_600");
}

TEST(StatementsFirst, PriorityTimeoutTag) {
  struct Case {
    std::string name;
    FirewallRuleV2 r;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"nothing", rule([](auto&) {}), {}},
      {"lowdelay", rule([](auto& r) { r.set_priority = "lowdelay"; }), {"meta priority set 0:1"}},
      {"high", rule([](auto& r) { r.set_priority = "high"; }), {"meta priority set 1:1"}},
      {"HIGH is not high", rule([](auto& r) { r.set_priority = "HIGH"; }), {}},
      {"timeout", rule([](auto& r) { r.state_timeout = 600; }),
       {"ct timeout set \"zytto_600\""}},
      {"zero timeout", rule([](auto& r) { r.state_timeout = 0; }), {}},
      {"negative timeout", rule([](auto& r) { r.state_timeout = -5; }), {}},
      {"tag", rule([](auto& r) { r.set_tag = "guest"; }), {"meta mark set mark and 0xf0ffffff or 0xa000000"}},
      {"all three in order", rule([](auto& r) {
         r.set_tag = "voip";
         r.state_timeout = 30;
         r.set_priority = "high";
       }),
       {"meta priority set 1:1", "ct timeout set \"zytto_30\"", "meta mark set mark and 0xf0ffffff or 0x1000000"}},
  };
  for (const auto& c : cases) EXPECT_EQ(statementsFirst(c.r), c.want) << c.name;
}

TEST(StatementsSecond, DscpGatewayReplyToShapers) {
  const FirewallConfigV2 cfg = marksConfig();
  struct Case {
    std::string name;
    FirewallRuleV2 r;
    std::string family;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"nothing", rule([](auto&) {}), "ip", {}},
      {"dscp ip6", rule([](auto& r) { r.set_dscp = "ef"; }), "ip6", {"ip6 dscp set ef"}},
      {"dscp ip", rule([](auto& r) { r.set_dscp = "ef"; }), "ip", {"ip dscp set ef"}},
      {"dscp number", rule([](auto& r) { r.set_dscp = "46"; }), "ip", {"ip dscp set 46"}},
      {"gateway", rule([](auto& r) { r.gateway = "wan2"; }), "ip", {"meta mark set mark and 0xffff0000 or 0x1001"}},
      {"reply-to", rule([](auto& r) { r.reply_to = "wan2"; }), "ip",
       {"ct mark set ct mark and 0xffff0000 or 0x1001 meta mark set mark and 0xffff0000 or 0x1001"}},
      {"shaper out by name", rule([](auto& r) { r.traffic_shaper_out = "video"; }), "ip",
       {"meta mark set mark and 0xff03ffff or 0xc0000"}},
      {"shaper in by id", rule([](auto& r) { r.traffic_shaper_in = "p1"; }), "ip",
       {"meta mark set mark and 0xff03ffff or 0x40000"}},
      {"all five in order", rule([](auto& r) {
         r.traffic_shaper_in = "p1";
         r.traffic_shaper_out = "video";
         r.reply_to = "dup";
         r.gateway = "wan2";
         r.set_dscp = "af41";
       }),
       "ip6",
       {"ip6 dscp set af41", "meta mark set mark and 0xffff0000 or 0x1001", "ct mark set ct mark and 0xffff0000 or 0x1003 meta mark set mark and 0xffff0000 or 0x1003",
        "meta mark set mark and 0xff03ffff or 0xc0000", "meta mark set mark and 0xff03ffff or 0x40000"}},
  };
  for (const auto& c : cases) {
    const StatementParts got = statementsSecond(c.r, c.family, cfg, gatewaysMap(cfg.gateways));
    EXPECT_FALSE(got.refusal) << c.name;
    EXPECT_EQ(got.value, c.want) << c.name;
  }
  // A mark that cannot be written refuses the rule: without it the traffic
  // or its replies would leave by the main table, or go unshaped.
  const struct {
    std::string field;
    FirewallRuleV2 r;
    std::string named;
  } refused[] = {
      {"reply_to", rule([](auto& r) { r.reply_to = "wan3"; }), "\"wan3\""},
      {"gateway", rule([](auto& r) { r.gateway = "wan3"; }), "\"wan3\""},
      {"traffic_shaper_in", rule([](auto& r) { r.traffic_shaper_in = "p9"; }), "\"p9\""},
      {"traffic_shaper_out", rule([](auto& r) {
         r.traffic_shaper_in = "p1";
         r.traffic_shaper_out = "gone";
       }),
       "\"gone\""},
  };
  for (const auto& c : refused) {
    const StatementParts got = statementsSecond(c.r, "ip", cfg, gatewaysMap(cfg.gateways));
    EXPECT_EQ(got.field(), c.field);
    EXPECT_TRUE(got.value.empty()) << c.field;
    EXPECT_NE(got.reason().find(c.named), std::string::npos) << got.reason();
  }
}

// The tag is or-ed in, the gateway sets its own bits beside it, and the pipe
// bits land on top: the packet leaves with all three.
TEST(StatementsSecond, GatewayMarkKeepsTheTag) {
  const FirewallRuleV2 r = rule([](auto& r) {
    r.set_tag = "guest";
    r.gateway = "wan2";
    r.traffic_shaper_out = "video";
  });
  Strings got = statementsFirst(r);
  const FirewallConfigV2 cfg = marksConfig();
  const StatementParts second = statementsSecond(r, "ip", cfg, gatewaysMap(cfg.gateways));
  got.insert(got.end(), second.value.begin(), second.value.end());
  EXPECT_EQ(got, (Strings{"meta mark set mark and 0xf0ffffff or 0xa000000", "meta mark set mark and 0xffff0000 or 0x1001",
                          "meta mark set mark and 0xff03ffff or 0xc0000"}));
}

TEST(StatementsSecond, DscpOutsideTheAllowListIsRefused) {
  const FirewallConfigV2 cfg = marksConfig();
  for (const std::string v : {"cs0", "cs7", "af11", "af43", "be", "lephb", "va", "0", "9", "63"}) {
    EXPECT_TRUE(validDscpValue(v)) << v;
  }
  for (const std::string v :
       {"EF", "df", "af14", "cs8", "64", "07", "-1", "+1", "100", "ef ", " ef", "ef;drop",
        "ef accept", "ef\"", "0x2e"}) {
    const FirewallRuleV2 r = rule([&](auto& r) {
      r.set_dscp = v;
      r.gateway = "wan2";
    });
    const StatementParts got = statementsSecond(r, "ip", cfg, gatewaysMap(cfg.gateways));
    EXPECT_TRUE(got.value.empty()) << v;
    EXPECT_EQ(got.field(), "set_dscp") << v;
    EXPECT_NE(got.reason().find("set_dscp \""), std::string::npos) << got.reason();
  }
}

TEST(StatementsTail, LogCounterVerdict) {
  struct Case {
    std::string name;
    FirewallRuleV2 r;
    std::string proto;
    Strings want;
  };
  const std::string passMark = "meta mark set mark and 0xfffcffff or 0x10000";
  const std::string blockMark = "meta mark set mark and 0xfffcffff or 0x20000";
  const std::string blockLog = "log level info flags all prefix \"zyt-user block: \"";
  const std::string synproxy = "synproxy mss 1460 wscale 7 timestamp sack-perm";
  const std::vector<Case> cases = {
      {"quick pass", rule([](auto&) {}), "tcp", {"counter", "accept"}},
      {"quick pass logged", rule([](auto& r) { r.log = true; }), "tcp",
       {"log level info flags all prefix \"zyt-user pass: \"", "counter", "accept"}},
      {"quick block logs whatever log says", rule([](auto& r) { r.action = "block"; }), "any",
       {blockLog, "counter", "drop"}},
      {"quick reject", rule([](auto& r) { r.action = "reject"; }), "any",
       {"log level info flags all prefix \"zyt-user reject: \"", "counter", "reject"}},
      {"quick web_server_protect", rule([](auto& r) { r.action = "web_server_protect"; }), "tcp",
       {"counter", "accept"}},
      {"non-quick pass", rule([](auto& r) { r.quick = false; }), "tcp", {"counter", passMark}},
      {"non-quick block, log false", rule([](auto& r) {
         r.quick = false;
         r.action = "block";
       }),
       "tcp", {blockLog, "counter", blockMark}},
      {"non-quick reject", rule([](auto& r) {
         r.quick = false;
         r.action = "reject";
       }),
       "tcp",
       {"log level info flags all prefix \"zyt-user reject: \"", "counter", blockMark}},
      {"non-quick web_server_protect: no verdict, no mark", rule([](auto& r) {
         r.quick = false;
         r.action = "web_server_protect";
       }),
       "tcp", {"counter"}},
      {"unknown action, no log", rule([](auto& r) { r.action = "allow"; }), "tcp", {"counter"}},
      {"synproxy tcp", rule([](auto& r) { r.state_type = "synproxy"; }), "tcp",
       {"counter", synproxy}},
      {"synproxy tcp/udp", rule([](auto& r) { r.state_type = "synproxy"; }), "tcp/udp",
       {"counter", synproxy}},
      {"synproxy udp", rule([](auto& r) { r.state_type = "synproxy"; }), "udp",
       {"counter", "accept"}},
      {"synproxy not exact", rule([](auto& r) { r.state_type = "Synproxy"; }), "tcp",
       {"counter", "accept"}},
      {"synproxy non-quick", rule([](auto& r) {
         r.state_type = "synproxy";
         r.quick = false;
       }),
       "tcp", {"counter", passMark}},
      {"synproxy on a block rule", rule([](auto& r) {
         r.state_type = "synproxy";
         r.action = "block";
       }),
       "tcp", {blockLog, "counter", "drop"}},
  };
  for (const auto& c : cases) {
    const StatementParts got = statementsTail(c.r, c.proto);
    EXPECT_FALSE(got.refusal) << c.name;
    EXPECT_EQ(got.value, c.want) << c.name;
  }
}

// nft allows nothing after a queue statement, so the queue ends the line.
// These lines cannot be checked here (the kernel has no nft_queue): the text
// is compared, and the nft test checks the rest with the queue replaced.
TEST(StatementsTail, IpsQueueEndsTheLine) {
  struct Case {
    std::string name;
    FirewallRuleV2 r;
    Strings want;
  };
  const std::string queue = "queue num 0 bypass";
  const std::vector<Case> cases = {
      {"quick pass: the queue is the verdict", rule([](auto& r) { r.inspect_ips = true; }),
       {"counter", queue}},
      {"quick synproxy: the queue wins", rule([](auto& r) {
         r.inspect_ips = true;
         r.state_type = "synproxy";
       }),
       {"counter", queue}},
      {"non-quick pass: mark, then queue", rule([](auto& r) {
         r.inspect_ips = true;
         r.quick = false;
         r.log = true;
       }),
       {"log level info flags all prefix \"zyt-user pass: \"", "counter",
        "meta mark set mark and 0xfffcffff or 0x10000", queue}},
      {"non-quick web_server_protect", rule([](auto& r) {
         r.inspect_ips = true;
         r.quick = false;
         r.action = "web_server_protect";
       }),
       {"counter", queue}},
      // A queued packet that the engine (or "bypass") lets through would be
      // accepted: a block stays a block.
      {"quick block is not queued", rule([](auto& r) {
         r.inspect_ips = true;
         r.action = "block";
       }),
       {"log level info flags all prefix \"zyt-user block: \"", "counter", "drop"}},
      {"non-quick reject is not queued", rule([](auto& r) {
         r.inspect_ips = true;
         r.action = "reject";
         r.quick = false;
       }),
       {"log level info flags all prefix \"zyt-user reject: \"", "counter",
        "meta mark set mark and 0xfffcffff or 0x20000"}},
  };
  for (const auto& c : cases) {
    const StatementParts got = statementsTail(c.r, "tcp");
    EXPECT_FALSE(got.refusal) << c.name;
    EXPECT_EQ(got.value, c.want) << c.name;
    if (std::find(got.value.begin(), got.value.end(), queue) != got.value.end()) {
      EXPECT_EQ(got.value.back(), queue) << c.name;
    }
  }
}

// The action goes inside the log prefix's double quotes, where nft reads no
// escapes.
TEST(StatementsTail, UnknownActionInTheLogPrefixIsRefused) {
  for (const std::string action : {"allow", "pass\" accept comment \"x", "", "Pass"}) {
    const StatementParts got = statementsTail(rule([&](auto& r) {
                                                r.action = action;
                                                r.log = true;
                                              }),
                                              "tcp");
    EXPECT_TRUE(got.value.empty()) << action;
    EXPECT_EQ(got.field(), "action") << action;
  }
}

TEST(Limits, FormFollowsTheVerdict) {
  struct Case {
    std::string name;
    FirewallRuleV2 r;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"none", rule([](auto&) {}), {}},
      {"smaller of the two", rule([](auto& r) {
         r.max_states = 100;
         r.max_src_conn = 20;
       }),
       {"ct count 20"}},
      {"one alone", rule([](auto& r) { r.max_src_conn = 20; }), {"ct count 20"}},
      {"negative ignored", rule([](auto& r) {
         r.max_states = -1;
         r.max_src_conn = 7;
       }),
       {"ct count 7"}},
      {"block acts beyond", rule([](auto& r) {
         r.action = "block";
         r.max_states = 100;
         r.max_src_conn = 20;
       }),
       {"ct count over 20"}},
      {"reject with established", rule([](auto& r) {
         r.action = "reject";
         r.max_states = 50;
         r.max_established = 10;
       }),
       {"ct count over 50", "ct count over 10"}},
      {"rate pass", rule([](auto& r) { r.max_src_conn_rate = 5; }), {"limit rate 5/second"}},
      {"rate block", rule([](auto& r) {
         r.action = "block";
         r.max_src_conn_rate = 5;
       }),
       {"limit rate over 5/second"}},
      {"all three, non-quick pass", rule([](auto& r) {
         r.quick = false;
         r.max_states = 9;
         r.max_src_conn_rate = 3;
         r.max_established = 4;
       }),
       {"ct count 9", "limit rate 3/second", "ct count 4"}},
      {"web_server_protect permits", rule([](auto& r) {
         r.action = "web_server_protect";
         r.max_established = 4;
       }),
       {"ct count 4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(limitParts(c.r), c.want) << c.name;
  const FirewallRuleV2 r = rule([](auto& r) {
    r.max_states = 3;
    r.max_src_conn_rate = 2;
    r.max_established = 1;
  });
  EXPECT_EQ(connLimitPart(r), "ct count 3");
  EXPECT_EQ(rateLimitPart(r), "limit rate 2/second");
  EXPECT_EQ(establishedLimitPart(r), "ct count 1");
}

// ---- judged by nft -------------------------------------------------------------

class RuleMarksNft : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(test::enterPrivateNetns(&why)) << why;
  }

  // Why nft refuses the lines in each of the three base chains, or "".
  static std::string refusal(const Strings& lines) {
    std::vector<test::NftChain> chains;
    for (const char* hook : {"input", "forward", "output"}) {
      chains.push_back({hook, lines, "filter - 150"});
    }
    return test::nftCheckRefusal(test::nftTable(
        "t", {"ct timeout zytto_600 { protocol tcp; policy = { established: 600 }; }"}, chains));
  }
};

TEST_F(RuleMarksNft, EveryStatementShapeLoads) {
  const FirewallConfigV2 cfg = marksConfig();
  std::vector<FirewallRuleV2> rules;
  for (const std::string action : {"pass", "block", "reject", "web_server_protect"}) {
    for (const bool quick : {true, false}) {
      for (const bool ips : {false, true}) {
        rules.push_back(rule([&](auto& r) {
          r.action = action;
          r.quick = quick;
          r.inspect_ips = ips;
          r.log = true;
          r.max_states = 10;
          r.max_src_conn_rate = 5;
          r.max_established = 3;
          r.set_priority = quick ? "lowdelay" : "high";
          r.state_timeout = 600;
          r.set_tag = action;
          r.set_dscp = quick ? "ef" : "46";
          r.gateway = "wan2";
          r.reply_to = "wan2";
          r.traffic_shaper_out = "video";
          r.traffic_shaper_in = "p1";
        }));
      }
    }
  }
  rules.push_back(rule([](auto& r) { r.state_type = "synproxy"; }));

  Strings lines;
  for (const auto& r : rules) {
    for (const std::string family : {"ip", "ip6"}) {
      Strings parts = {"meta l4proto tcp"};
      for (const Strings& group : {limitParts(r), statementsOf(r, family, cfg)}) {
        parts.insert(parts.end(), group.begin(), group.end());
      }
      if (parts.back() == "queue num 0 bypass") parts.back() = "counter";
      std::string line;
      for (const auto& p : parts) line += (line.empty() ? "" : " ") + p;
      lines.push_back(line + " comment \"" + r.id + "\"");
    }
  }
  EXPECT_EQ(refusal(lines), "");
}

// What the shapes above avoid, so the test notices when nft changes.
TEST_F(RuleMarksNft, RefusedForms) {
  for (const std::string line :
       {"ip dscp set EF", "ip dscp set 64", "ct timeout set \"zytto_601\""}) {
    EXPECT_NE(refusal({line}), "") << line;
  }
}

}  // namespace
}  // namespace zyt::firewall
