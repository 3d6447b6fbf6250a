// The binding preview must say what the renderer really writes: each case
// is checked against the interface matches of the lines renderRuleV2 emits
// for the same rule with and without its interfaces field.
#include "firewall/binding_preview.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "firewall/compiler/chain_placement.h"
#include "firewall/compiler/render_rule.h"
#include "platform/json.h"
#include "support/api_call.h"
#include "support/firewall_builders.h"
#include "support/temp_root.h"

namespace zyt::firewall {
namespace {

using Strings = std::vector<std::string>;

objects::Zone zone(std::string name, Strings ifaces) {
  objects::Zone z;
  z.id = "zone_" + name;
  z.name = std::move(name);
  z.interfaces = std::move(ifaces);
  return z;
}

FirewallConfigV2 config() {
  FirewallConfigV2 c;
  c.version = 2;
  c.zones = {zone("lan", {"eth1"}), zone("dmz", {"eth2"})};
  return c;
}

FirewallRuleV2 rule(std::string action, std::string direction, Strings ifaces) {
  return test::quickV4Rule("r1", [&](FirewallRuleV2& r) {
    r.action = std::move(action);
    r.direction = std::move(direction);
    r.protocol = "tcp";
    r.interfaces = std::move(ifaces);
  });
}

using test::single;

// The names after every "iifname " or "oifname " (`match`) in the lines.
std::set<std::string> matchedNames(const Strings& lines, std::string_view match) {
  std::set<std::string> names;
  for (const std::string& line : lines) {
    for (size_t at = line.find(match); at != std::string::npos;
         at = line.find(match, at + match.size())) {
      size_t pos = at + match.size();
      const size_t end = line[pos] == '{' ? line.find('}', pos) : line.find('"', pos + 1) + 1;
      while ((pos = line.find('"', pos)) < end) {
        const size_t close = line.find('"', pos + 1);
        names.insert(line.substr(pos + 1, close - pos - 1));
        pos = close + 1;
      }
    }
  }
  return names;
}

Strings rendered(const FirewallRuleV2& r, const std::string& chain) {
  const FirewallConfigV2 c = config();
  return renderRuleV2(r, chain, c, objects::aliasesMap(c.aliases), test::FakeResolver{});
}

// What the renderer binds through the field on one side of one chain: the
// names matched with the field, when they differ from those matched without.
std::set<std::string> renderedBinding(const FirewallRuleV2& r, const std::string& chain,
                                      std::string_view match) {
  FirewallRuleV2 bare = r;
  bare.interfaces.clear();
  const std::set<std::string> with = matchedNames(rendered(r, chain), match);
  if (with == matchedNames(rendered(bare, chain), match)) return {};
  return with;
}

TEST(RuleIfaceFieldBinding, AgreesWithTheRenderedLines) {
  struct Case {
    const char* name;
    FirewallRuleV2 rule;
    Strings chains;
    // Per chain, in the order of `chains`.
    std::vector<Strings> ingress;
    std::vector<Strings> egress;
    bool ignored;
    bool refused = false;
  };
  FirewallRuleV2 passIn = rule("pass", "in", {"eth0"});
  passIn.destination_port = single(22);
  FirewallRuleV2 zoneApart = rule("pass", "in", {"eth0"});
  zoneApart.source_zones = {"lan"};
  FirewallRuleV2 zoneNarrowed = rule("pass", "in", {"eth1"});
  zoneNarrowed.source_zones = {"lan", "dmz"};
  FirewallRuleV2 zoneInverted = zoneNarrowed;
  zoneInverted.invert_interface = true;
  FirewallRuleV2 passOut = rule("pass", "out", {"eth0"});
  passOut.destination_port = single(443);
  FirewallRuleV2 twoIfaces = rule("pass", "in", {"eth0", "eth3"});
  twoIfaces.destination_zones = {"dmz"};
  const Case cases[] = {
      {"pass in with a port", passIn, {"input", "forward"}, {{"eth0"}, {"eth0"}}, {{}, {}}, false},
      {"block both",
       rule("block", "both", {"eth0"}),
       {"input", "forward", "output"},
       {{"eth0"}, {"eth0"}, {}},
       {{}, {"eth0"}, {"eth0"}},
       false},
      {"a source zone sharing no interface refuses the copy", zoneApart, {"forward"}, {{}}, {{}},
       false, true},
      {"the field narrows a source zone", zoneNarrowed, {"forward"}, {{"eth1"}}, {{}}, false},
      {"an inverted zone and field refuse the copy", zoneInverted, {"forward"}, {{}}, {{}}, false,
       true},
      {"pass out binds the egress side", passOut, {"forward", "output"}, {{}, {}},
       {{"eth0"}, {"eth0"}}, false},
      {"two interfaces into a zone", twoIfaces, {"forward"}, {{"eth0", "eth3"}}, {{}}, false},
  };
  const objects::ZoneMap zones = objects::zonesMap(config().zones);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IfaceFieldBinding b = ruleIfaceFieldBinding(zones, c.rule);
    EXPECT_EQ(b.interfaces, c.rule.interfaces);
    EXPECT_EQ(b.chains, c.chains);
    EXPECT_EQ(b.ignored, c.ignored);
    EXPECT_EQ(b.refused, c.refused);
    ASSERT_EQ(b.per_chain.size(), c.chains.size());
    Strings allIn, allOut;
    for (size_t i = 0; i < c.chains.size(); ++i) {
      const IfaceBindingChain& pc = b.per_chain[i];
      SCOPED_TRACE(pc.chain);
      EXPECT_EQ(pc.chain, c.chains[i]);
      EXPECT_EQ(pc.ingress, c.ingress[i]);
      EXPECT_EQ(pc.egress, c.egress[i]);
      EXPECT_EQ(!pc.refused.empty(), rendered(c.rule, pc.chain).empty());
      EXPECT_EQ(std::set<std::string>(pc.ingress.begin(), pc.ingress.end()),
                renderedBinding(c.rule, pc.chain, "iifname "));
      EXPECT_EQ(std::set<std::string>(pc.egress.begin(), pc.egress.end()),
                renderedBinding(c.rule, pc.chain, "oifname "));
      appendNewIfaces(allIn, pc.ingress);
      appendNewIfaces(allOut, pc.egress);
    }
    EXPECT_EQ(b.ingress, allIn);
    EXPECT_EQ(b.egress, allOut);
    EXPECT_EQ(b.chains, chainsForRule(c.rule));
  }
}

TEST(RuleIfaceFieldBinding, RepliesKeepEmptyListsAndLeaveOutEmptySides) {
  const objects::ZoneMap zones = objects::zonesMap(config().zones);
  EXPECT_EQ(json::marshal(ruleIfaceFieldBinding(zones, rule("pass", "in", {}))),
            R"({"interfaces":[],"chains":[],"ingress":[],"egress":[],"ignored":false,)"
            R"("refused":false,"per_chain":[]})");
  FirewallRuleV2 passIn = rule("pass", "in", {"eth0"});
  passIn.destination_port = single(22);
  EXPECT_EQ(json::marshal(ruleIfaceFieldBinding(zones, passIn)),
            R"({"interfaces":["eth0"],"chains":["input","forward"],"ingress":["eth0"],)"
            R"("egress":[],"ignored":false,"refused":false,)"
            R"("per_chain":[{"chain":"input","ingress":["eth0"]},)"
            R"({"chain":"forward","ingress":["eth0"]}]})");
}

TEST(HandleFirewallRuleBinding, ReadsTheSavedZonesAndRefusesBadRequests) {
  test::TempRoot root;
  // The source zone as saved holds eth5 and the field eth0: they share no
  // interface, so the forward copy is refused.
  root.write("/etc/zyt/config.json",
             R"({"firewall":{"version":2,"zones":[{"id":"z1","name":"lan",)"
             R"("interfaces":["eth5"],"trust":"trusted"}]}})");
  const std::string body =
      R"({"action":"pass","direction":"in","source":{"kind":"any"},)"
      R"("destination":{"kind":"any"},"source_zones":["lan"],"interfaces":["eth0"]})";
  const test::SignedInCaller api;

  const test::Response res = api.call("POST", "/api/firewall/rules/binding", body);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body,
            R"({"interfaces":["eth0"],"chains":["forward"],"ingress":[],"egress":[],)"
            R"("ignored":false,"refused":true,"per_chain":[{"chain":"forward",)"
            R"("refused":"the source zones (eth5) and the interfaces field (eth0) share no )"
            R"(interface, so no packet can match both"}]})"
            "\n");

  const std::string binding = "/api/firewall/rules/binding";
  test::expectRefusals(api,
                       {
                           {"POST without a session", "POST", binding, body, 401,
                            "not authenticated", false},
                           {"GET without a session", "GET", binding, body, 401,
                            "not authenticated", false},
                           {"GET", "GET", binding, body, 405, "POST only"},
                           {"PUT", "PUT", binding, "not json", 405, "POST only"},
                           {"not JSON", "POST", binding, "not json", 400, "invalid body"},
                           {"wrong type", "POST", binding, R"({"interfaces":"eth0"})", 400,
                            "invalid body"},
                       },
                       [] {});
}

}  // namespace
}  // namespace zyt::firewall
