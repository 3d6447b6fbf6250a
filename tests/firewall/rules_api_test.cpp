#include "firewall/api/rules_api.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <re2/re2.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/never_match.h"
#include "firewall/ruleset_loader.h"
#include "objects/alias_resolution.h"
#include "platform/config_file.h"
#include "platform/files.h"
#include "platform/json_value.h"
#include "platform/log.h"
#include "platform/process.h"
#include "support/api_call.h"
#include "support/firewall_builders.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace zyt::firewall {
namespace {

using test::kConfig;
constexpr const char* kBlockFile = "/etc/unbound/zyt-fqdn-alias-block.conf";

// Zones lan (eth1), wan (eth0), dmz (eth2). "legacy" was saved before the
// never-match check existed: its source is the firewall's address on eth1,
// its destination zone dmz does not hold eth1. "macin" is a pass rule on a
// MAC source, which lives in the input chain only.
const std::string kFixture = R"({
  "firewall": {
    "version": 2,
    "default_policy": {"input": "accept", "forward": "drop", "output": "accept"},
    "zones": [
      {"id": "zone_builtin_lan", "name": "lan", "interfaces": ["eth1"], "trust": "trusted",
       "builtin": true},
      {"id": "zone_builtin_wan", "name": "wan", "interfaces": ["eth0"], "trust": "untrusted",
       "builtin": true},
      {"id": "zone_builtin_dmz", "name": "dmz", "interfaces": ["eth2"], "trust": "dmz",
       "builtin": true}
    ],
    "aliases": [
      {"id": "a1", "name": "lan_hosts", "type": "host", "entries": ["10.0.0.5"]},
      {"id": "a2", "name": "web", "type": "port", "entries": ["80", "443"]},
      {"id": "a3", "name": "bad_sites", "type": "fqdn", "entries": ["Bad.Example"]},
      {"id": "a4", "name": "nobody", "type": "host", "entries": []}
    ],
    "schedules": [{"id": "sched_1", "name": "office", "windows": []}],
    "services": [{"id": "svc_ping", "name": "ping", "protocol": "icmp"}],
    "service_groups": [{"id": "grp_pings", "name": "pings", "members": ["ping"]}],
    "rules": [
      {"id": "legacy", "enabled": true, "position": 10, "action": "pass", "direction": "in",
       "ip_version": "ipv4", "protocol": "any",
       "source": {"kind": "iface_address", "iface": "eth1"}, "destination": {"kind": "any"},
       "destination_zones": ["dmz"]},
      {"id": "macin", "enabled": true, "position": 20, "action": "pass", "direction": "in",
       "ip_version": "ipv4", "protocol": "any",
       "source": {"kind": "mac", "value": "aa:bb:cc:dd:ee:ff"}, "destination": {"kind": "any"}}
    ]
  },
  "other": {"keep": true}
})";

json::Value parse(const std::string& text) {
  json::Value v;
  EXPECT_FALSE(json::parseWhole(text, v)) << text;
  return v;
}

using test::errorReply;

using test::ruleJSON;

// The two saved rules exactly as stored, so that a save can send them back.
std::string savedRules(const std::string& legacyExtra = "", const std::string& macExtra = "") {
  std::string legacy =
      R"({"id":"legacy","enabled":true,"position":10,"action":"pass","direction":"in",)"
      R"("ip_version":"ipv4","protocol":"any","destination_zones":["dmz"],)"
      R"("source":{"kind":"iface_address","iface":"eth1"},"destination":{"kind":"any"})";
  std::string mac =
      R"({"id":"macin","enabled":true,"position":20,"action":"pass","direction":"in",)"
      R"("ip_version":"ipv4","protocol":"any",)"
      R"("source":{"kind":"mac","value":"aa:bb:cc:dd:ee:ff"},"destination":{"kind":"any"})";
  if (!legacyExtra.empty()) legacy += "," + legacyExtra;
  if (!macExtra.empty()) mac += "," + macExtra;
  return legacy + "}," + mac + "}";
}

std::string rulesBody(const std::string& rules, const std::string& extra = "") {
  std::string b = R"({"rules":[)" + rules + "]";
  if (!extra.empty()) b += "," + extra;
  return b + "}";
}

class RulesApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(test::enterPrivateNetns(&why)) << why;
    root.write(kConfig, kFixture);
    root.write(kBlockFile, "server:\n");
    stand.add("unbound-control", "ok\n");
    stand.add("unbound-checkconf", "");
    stand.prependToPath();
  }

  test::Response call(const std::string& method, const std::string& target,
                         const std::string& body = "", bool signedIn = true) const {
    return api.call(method, target, body, signedIn);
  }
  test::Response put(const std::string& body) const {
    return call("PUT", "/api/firewall/rules", body);
  }
  json::Value stored() const { return parse(root.read(kConfig))["firewall"]; }

  test::TempRoot root;
  test::StandIns stand;
  test::SignedInCaller api;
};

void nftLoad(const std::string& script) {
  RunOptions o;
  o.argv = {"nft", "-f", "-"};
  o.stdinData = script;
  const RunResult r = runProcess(o);
  ASSERT_FALSE(r.error) << r.error.message() << ": " << r.err;
}

TEST_F(RulesApiTest, SessionAndMethod) {
  struct Case {
    const char* method;
    const char* target;
    bool signedIn;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"GET", "/api/firewall/rules", false, 401, "not authenticated"},
      {"PUT", "/api/firewall/rules", false, 401, "not authenticated"},
      {"POST", "/api/firewall/rules", false, 401, "not authenticated"},
      {"GET", "/api/firewall/preview", false, 401, "not authenticated"},
      {"POST", "/api/firewall/live", false, 401, "not authenticated"},
      {"POST", "/api/firewall/rules", true, 405, "method not allowed"},
      {"DELETE", "/api/firewall/rules", true, 405, "method not allowed"},
  };
  const std::string before = root.read(kConfig);
  for (const auto& c : cases) {
    const auto res = call(c.method, c.target, rulesBody(""), c.signedIn);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, errorReply(c.message)) << c.method << " " << c.target;
  }
  EXPECT_EQ(root.read(kConfig), before);
}

TEST_F(RulesApiTest, ListHasFifteenKeysInByteOrder) {
  const auto res = call("GET", "/api/firewall/rules");
  ASSERT_EQ(res.status, 200);
  const json::Value v = parse(res.body);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  const std::vector<std::string> want = {
      "aliases",       "default_policy",    "gateways",          "kernel_applied",
      "rules",         "schedules",         "service_groups",    "services",
      "valid_actions", "valid_directions",  "valid_endpoint_kinds", "valid_ip_versions",
      "valid_protocols", "version",         "zones"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(v["version"], 2);
  EXPECT_EQ(v["kernel_applied"], false);
  EXPECT_EQ(v["rules"].size(), 2u);
  EXPECT_EQ(v["rules"][0]["id"], "legacy");
  EXPECT_EQ(v["aliases"].size(), 4u);
  EXPECT_EQ(v["zones"].size(), 3u);
  EXPECT_EQ(v["gateways"], json::Value::array());
  EXPECT_EQ(v["default_policy"]["forward"], "drop");
  EXPECT_EQ(v["valid_actions"], (json::Value{"pass", "block", "reject"}));
  EXPECT_EQ(v["valid_directions"], (json::Value{"in", "out", "both"}));
  EXPECT_EQ(v["valid_ip_versions"], (json::Value{"ipv4", "ipv6", "both"}));
  EXPECT_EQ(v["valid_protocols"], (json::Value{"any", "tcp", "udp", "tcp/udp", "icmp", "icmpv6",
                                               "esp", "ah", "gre", "sctp", "igmp", "ospf"}));
  EXPECT_EQ(v["valid_endpoint_kinds"],
            (json::Value{"any", "this_firewall", "iface_address", "iface_network", "loopback",
                         "host", "network", "alias"}));
  EXPECT_FALSE(v.contains("nat"));
  EXPECT_FALSE(v.contains("other"));
}

// A client that accepts gzip gets the same page compressed, the kernel's
// answer of the moment in it.
TEST_F(RulesApiTest, TheCompressedPageIsThePage) {
  const auto plain = call("GET", "/api/firewall/rules");
  ASSERT_EQ(plain.status, 200);
  const auto packed = test::callApi("GET", "/api/firewall/rules", "",
                                    {{"Cookie", test::sessionCookie()}, {"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.header("ETag"), plain.header("ETag"));
  std::string unpacked(plain.body.size() + 64, '\0');
  uLongf size = unpacked.size();
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.body.data()));
  z.avail_in = static_cast<uInt>(packed.body.size());
  z.next_out = reinterpret_cast<Bytef*>(unpacked.data());
  z.avail_out = static_cast<uInt>(size);
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  unpacked.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(unpacked, plain.body);
}

TEST_F(RulesApiTest, KernelApplied) {
  auto applied = [&] { return parse(call("GET", "/api/firewall/rules").body)["kernel_applied"]; };
  // Tables of another name or another family do not count.
  nftLoad("table inet zyt_user_old {\n}\ntable ip zyt_user {\n}\ntable inet other {\n}\n");
  EXPECT_EQ(applied(), false);
  nftLoad("table inet zyt_user {\n chain input {\n  type filter hook input priority 0;\n }\n}\n");
  EXPECT_EQ(applied(), true);

  // No nft at all: still a reply, with false.
  const auto oldPath = test::getEnv("PATH");
  test::setEnv("PATH", stand.dir());
  const auto res = call("GET", "/api/firewall/rules");
  test::setEnv("PATH", oldPath);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(parse(res.body)["kernel_applied"], false);
}

TEST(NftInetTableListed, Lines) {
  struct Case {
    const char* output;
    bool want;
  };
  const Case cases[] = {
      {"table inet zyt_user\n", true},
      {"table inet filter\ntable inet zyt_user", true},
      {"  table \t inet   zyt_user  \n", true},
      {"table inet zyt_user_old\n", false},
      {"table ip zyt_user\n", false},
      {"table inet zyt_user extra\n", false},
      {"table inet\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nftInetTableListed(c.output, "zyt_user"), c.want) << c.output;
  }
}

TEST_F(RulesApiTest, SaveRefusalsLeaveTheFileUnchanged) {
  const std::string neverMac =
      "rule 0: this rule can never match: a MAC address is read from the link-layer header, "
      "which does not exist for traffic the firewall originates, so a MAC rule cannot apply in "
      "the outbound direction. Set Direction to \"in\" or \"both\", or match the host by IP "
      "address instead.";
  const std::string macDest =
      "a MAC address cannot be a destination \u2014 the destination MAC of forwarded traffic "
      "is the next hop's, not the target host's. Match the host by IP address instead, and "
      "use a MAC only as a source";
  struct Case {
    const char* name;
    std::string body;
    std::string message;  // a prefix when `prefixOnly`
    bool prefixOnly = false;
  };
  const Case cases[] = {
      {"empty body", "", "invalid body"},
      {"not JSON", "{rules", "invalid body"},
      {"not an object", "[]", "invalid body"},
      {"rules not a list", R"({"rules":{}})", "invalid body"},
      {"wrong type inside a rule", rulesBody(ruleJSON("a", R"("position":"10")")), "invalid body"},
      {"policy not a map", R"({"default_policy":["drop"]})", "invalid body"},
      {"duplicate id", rulesBody(ruleJSON("a") + "," + ruleJSON("b") + "," + ruleJSON("a")),
       R"(duplicate rule id "a")"},
      {"duplicate before a later rule's validation",
       rulesBody(ruleJSON("a") + "," + ruleJSON("a", R"("action":"allow")")),
       R"(duplicate rule id "a")"},
      {"second rule direction up",
       rulesBody(ruleJSON("a") + "," + ruleJSON("b", R"("direction":"up")")),
       R"(rule 1: invalid direction "up")"},
      {"unknown alias",
       rulesBody(ruleJSON("a", R"("destination":{"kind":"alias","name":"nope"})")),
       R"(rule 0: destination: unknown alias "nope")"},
      {"unknown schedule", rulesBody(ruleJSON("a", R"("schedule":"office")")),
       R"(rule 0: unknown schedule "office")"},
      {"value list at save",
       rulesBody(ruleJSON("a", R"("tcp_flags":["syn","syn } accept"])")),
       R"(rule 0: tcp_flags: invalid flag "syn } accept" (want fin, syn, rst, psh, ack, urg, )"
       "ecn or cwr, optionally with a leading !)"},
      {"interface name at save", rulesBody(ruleJSON("a", R"("interfaces":["eth0\"#"])")),
       R"(rule 0: interfaces: invalid interface name "eth0\"#": use 1 to 15 letters, digits )"
       "or _.-:@+"},
      {"destination zone missing",
       rulesBody(ruleJSON("a", R"("destination_zones":["lan","guest"])")),
       R"(rule 0: destination zone "guest" does not exist)"},
      {"validation before zones",
       rulesBody(ruleJSON("a", R"("source_zones":["guest"],"ip_version":"v6")")),
       R"(rule 0: invalid ip_version "v6")"},
      {"new rule that can never match",
       rulesBody(ruleJSON(
           "a", R"("direction":"out","source":{"kind":"mac","value":"aa:bb:cc:dd:ee:ff"})")),
       neverMac},
      {"saved rule with a changed source",
       rulesBody(R"({"id":"legacy","enabled":true,"action":"pass","direction":"in",)"
                 R"("ip_version":"ipv4","destination_zones":["dmz"],)"
                 R"("source":{"kind":"iface_address","iface":"eth1"},)"
                 R"("destination":{"kind":"host","value":"10.0.0.9"}})"),
       "rule 0: this rule can never match: source \"Interface address (eth1)\" is the "
       "firewall's own address on eth1",
       true},
      {"saved rule that gains a MAC destination exclusion",
       rulesBody(savedRules(
           "", R"("exclude_destination":{"kind":"mac","value":"aa:bb:cc:dd:ee:01"})")),
       "rule 1: exclude destination: " + macDest},
      {"TCP rule naming a group of ICMP services",
       rulesBody(ruleJSON("a", R"("service_group":"pings")")),
       R"(rule 0: service group "pings" has no TCP member, so the rule is not rendered rather )"
       "than matching every TCP port."},
      {"policy with an unknown verdict",
       rulesBody(ruleJSON("a"), R"("default_policy":{"input":"reject"})"),
       "default policy must be accept or drop"},
      {"policy of an unknown chain",
       rulesBody(ruleJSON("a"), R"("default_policy":{"inbound":"drop"})"),
       "invalid default policy chain inbound"},
      {"new id with a blank", rulesBody(ruleJSON("a b")),
       R"(rule 0: id: invalid rule id "a b" (want at most 64 bytes without blanks, quotes, )"
       "backslashes or control characters)"},
      {"new id with a quote", rulesBody(ruleJSON("a\\\"b")),
       R"(rule 0: id: invalid rule id "a\"b")", true},
      {"new id with a backslash", rulesBody(ruleJSON("a\\\\b")),
       R"(rule 0: id: invalid rule id "a\\b")", true},
      {"new id with a control character", rulesBody(ruleJSON("a\\u0085b")),
       R"(rule 0: id: invalid rule id "a\u0085b")", true},
      {"new id with a no-break space", rulesBody(ruleJSON("a\\u00a0b")),
       "rule 0: id: invalid rule id", true},
      {"new id of 65 bytes", rulesBody(ruleJSON(std::string(65, 'x'))),
       "rule 0: id: invalid rule id", true},
      {"id checked before the rule's values",
       rulesBody(ruleJSON("ok") + "," + ruleJSON("a'b", R"("action":"allow")")),
       "rule 1: id: invalid rule id", true},
      {"a source operating system the compiler cannot test",
       rulesBody(ruleJSON("a", R"("source_os":"amiga")")),
       R"(rule 0: source_os: unknown operating system "amiga" (want linux, windows or bsd))"},
      {"rules checked before the policy",
       rulesBody(ruleJSON("a", R"("action":"allow")"), R"("default_policy":{"inbound":"drop"})"),
       R"(rule 0: invalid action "allow" (want pass|block|reject))"},
  };
  const std::string before = root.read(kConfig);
  for (const auto& c : cases) {
    const auto res = put(c.body);
    EXPECT_EQ(res.status, 400) << c.name << ": " << res.body;
    if (c.prefixOnly) {
      const std::string msg = parse(res.body)["error"];
      EXPECT_TRUE(msg.starts_with(c.message)) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(res.body, errorReply(c.message)) << c.name;
    }
    EXPECT_EQ(root.read(kConfig), before) << c.name;
  }
}

// A key given twice in one object counts once, the last time, so an edit is
// appended to the saved rule's text.
TEST_F(RulesApiTest, NeverMatchRunsOnlyOnRulesWhoseInputsChanged) {
  struct Case {
    const char* name;
    std::string rules;
    int status;
    std::string errorPrefix;
  };
  const Case cases[] = {
      {"both saved rules sent back unchanged", savedRules(), 200, ""},
      {"an edit the check does not read",
       savedRules(R"("description":"now with a note","log":true,"position":50)"), 200, ""},
      {"the impossible rule with a changed source",
       savedRules(R"("source":{"kind":"iface_address","iface":"eth3"})"), 400,
       "rule 0: this rule can never match: source \"Interface address (eth3)\""},
      {"the impossible rule with a changed direction", savedRules(R"("direction":"both")"), 400,
       "rule 0: this rule can never match: source \"Interface address (eth1)\""},
      {"the impossible rule turned into a block rule", savedRules(R"("action":"block")"), 400,
       "rule 0: this rule can never match"},
      {"the MAC rule turned outbound", savedRules("", R"("direction":"out")"), 400,
       "rule 1: this rule can never match: a MAC address is read from the link-layer header"},
      {"the MAC rule with a destination port under tcp",
       savedRules("", R"("protocol":"tcp","destination_port":{"kind":"single","port":22})"), 200,
       ""},
      {"the impossible rule disabled and otherwise unchanged",
       savedRules(R"("enabled":false)"), 200, ""},
  };
  for (const auto& c : cases) {
    root.write(kConfig, kFixture);
    const auto res = put(rulesBody(c.rules));
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (!c.errorPrefix.empty()) {
      const std::string msg = parse(res.body)["error"];
      EXPECT_TRUE(msg.starts_with(c.errorPrefix)) << c.name << ": " << msg;
    }
  }

  // Enabling a disabled impossible rule is a change: it is judged again.
  root.write(kConfig, kFixture);
  ASSERT_EQ(put(rulesBody(savedRules(R"("enabled":false)"))).status, 200);
  const auto res = put(rulesBody(savedRules()));
  EXPECT_EQ(res.status, 400) << res.body;
}

TEST(NeverMatchInputsChanged, FieldsTheCheckReads) {
  FirewallRuleV2 base;
  base.id = "r";
  base.enabled = true;
  base.action = "pass";
  base.direction = "in";
  base.source.kind = "any";
  base.destination.kind = "any";
  base.interfaces = {"eth0", "eth1"};
  const std::map<std::string, FirewallRuleV2> saved = {{"r", base}};
  struct Case {
    const char* name;
    std::function<void(FirewallRuleV2&)> edit;
    bool want;
  };
  const Case cases[] = {
      {"unchanged", [](auto&) {}, false},
      {"new id", [](auto& r) { r.id = "other"; }, true},
      {"description, position, log, protocol",
       [](auto& r) {
         r.description = "x";
         r.position = 99;
         r.log = true;
         r.protocol = "udp";
       },
       false},
      {"interfaces reordered", [](auto& r) { r.interfaces = {"eth1", "eth0"}; }, false},
      {"interface added twice", [](auto& r) { r.interfaces = {"eth0", "eth1", "eth1"}; }, true},
      {"disabled", [](auto& r) { r.enabled = false; }, false},
      {"source", [](auto& r) { r.source.kind = "host"; }, true},
      {"direction", [](auto& r) { r.direction = "out"; }, true},
      {"action", [](auto& r) { r.action = "block"; }, true},
      {"destination port", [](auto& r) { r.destination_port = PortSpec{"single", 22}; }, true},
      {"source port", [](auto& r) { r.source_port = PortSpec{"any"}; }, true},
      {"service", [](auto& r) { r.service = "web"; }, true},
      {"service group", [](auto& r) { r.service_group = "mail"; }, true},
      {"destination exclusion", [](auto& r) { r.exclude_destination = Endpoint{"mac"}; }, true},
      {"destination inverted", [](auto& r) { r.invert_destination = true; }, true},
      {"source exclusion (not read)", [](auto& r) { r.exclude_source = Endpoint{"host"}; },
       false},
  };
  for (const auto& c : cases) {
    FirewallRuleV2 r = base;
    c.edit(r);
    EXPECT_EQ(diagnostics::neverMatchInputsChanged(saved, r), c.want) << c.name;
  }
  FirewallRuleV2 wasDisabled = base;
  wasDisabled.enabled = false;
  EXPECT_TRUE(diagnostics::neverMatchInputsChanged({{"r", wasDisabled}}, base)) << "enabled again";
}

TEST_F(RulesApiTest, SaveStoresTheList) {
  std::vector<std::string> logged;
  std::mutex mu;
  setLogSink([&](std::string_view line) {
    std::lock_guard lk(mu);
    logged.emplace_back(line);
  });
  const std::string body = rulesBody(
      ruleJSON("", R"("position":30,"protocol":"","source":{"kind":""})") + "," +
      ruleJSON("", R"("position":10,"action":"web_server_protect")") + "," +
      ruleJSON("c", R"("position":10,"source":{"kind":"mac","value":"AA-BB-CC-DD-EE-01"},)"
                R"("destination":{"kind":"alias","name":"nobody"})"));
  const auto res = put(body);
  setLogSink(nullptr);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body,
            R"({"note":"Rules saved. Click Apply to push to live nftables.","saved":3})"
            "\n");

  const json::Value fw = stored();
  const auto& rules = fw["rules"];
  ASSERT_EQ(rules.size(), 3u);
  // Made ids; positions renumbered in position order, the list order kept.
  const RE2 madeId0("rule_[0-9]{19}_0");
  const RE2 madeId1("rule_[0-9]{19}_1");
  EXPECT_TRUE(RE2::FullMatch(rules[0]["id"].get<std::string>(), madeId0)) << rules[0]["id"];
  EXPECT_TRUE(RE2::FullMatch(rules[1]["id"].get<std::string>(), madeId1)) << rules[1]["id"];
  EXPECT_EQ(rules[2]["id"], "c");
  EXPECT_EQ(rules[0]["position"], 30);
  EXPECT_EQ(rules[1]["position"], 10);
  EXPECT_EQ(rules[2]["position"], 20);
  // The defaults the validation fills are stored.
  EXPECT_EQ(rules[0]["protocol"], "any");
  EXPECT_EQ(rules[0]["source"]["kind"], "any");
  EXPECT_EQ(rules[1]["action"], "web_server_protect");
  // Policy and the rest of the file untouched.
  EXPECT_EQ(fw["default_policy"]["forward"], "drop");
  EXPECT_EQ(fw["aliases"].size(), 4u);
  EXPECT_EQ(parse(root.read(kConfig))["other"]["keep"], true);
  // The empty alias is reported in the log, and does not stop the save.
  bool reported = false;
  for (const auto& line : logged) {
    if (line.find("\"nobody\" resolved to 0 addresses") != std::string::npos) reported = true;
  }
  EXPECT_TRUE(reported);
}

// The id is the first word of the rule's comments; stored ids that would be
// refused today keep working.
TEST_F(RulesApiTest, RuleIdsFitToLeadAComment) {
  json::Value file = parse(root.read(kConfig));
  file["firewall"]["rules"][0]["id"] = "legacy rule";
  root.write(kConfig, json::marshal(file));
  std::string legacy = savedRules();
  legacy.replace(legacy.find(R"("id":"legacy")"), 13, R"("id":"legacy rule")");
  const std::string longest(64, 'x');
  const auto res =
      put(rulesBody(legacy + "," + ruleJSON(longest) + "," + ruleJSON("r\u00e9gle_1")));
  ASSERT_EQ(res.status, 200) << res.body;
  const json::Value rules = stored()["rules"];
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0]["id"], "legacy rule");
  EXPECT_EQ(rules[2]["id"], longest);
  EXPECT_EQ(rules[3]["id"], "r\u00e9gle_1");

  const std::string before = root.read(kConfig);
  const auto refused = put(rulesBody(legacy + "," + ruleJSON("other rule")));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(root.read(kConfig), before);
}

TEST_F(RulesApiTest, DefaultPolicyMergeAndEmptyList) {
  const json::Value accepted = {{"forward", "drop"}, {"input", "accept"}, {"output", "accept"}};
  struct Case {
    const char* name;
    std::string body;
    json::Value wantPolicy;
    size_t wantRules;
  };
  const Case cases[] = {
      {"no policy key keeps the saved map", rulesBody(ruleJSON("a")), accepted, 1},
      {"empty map keeps the saved map", rulesBody(ruleJSON("a"), R"("default_policy":{})"),
       accepted, 1},
      {"null map keeps the saved map", rulesBody(ruleJSON("a"), R"("default_policy":null)"),
       accepted, 1},
      {"one entry replaces the map whole",
       rulesBody(ruleJSON("a"), R"("default_policy":{"input":"drop"})"),
       {{"input", "drop"}}, 1},
      {"no rules key saves an empty list", R"({"default_policy":{"output":"drop"}})",
       {{"output", "drop"}}, 0},
      {"null rules save an empty list", R"({"rules":null})", accepted, 0},
      {"an empty object", "{}", accepted, 0},
  };
  for (const auto& c : cases) {
    root.write(kConfig, kFixture);
    const auto res = put(c.body);
    ASSERT_EQ(res.status, 200) << c.name << ": " << res.body;
    EXPECT_EQ(parse(res.body)["saved"], c.wantRules) << c.name;
    const json::Value fw = stored();
    EXPECT_EQ(fw["default_policy"], c.wantPolicy) << c.name;
    ASSERT_TRUE(fw["rules"].is_array()) << c.name;
    EXPECT_EQ(fw["rules"].size(), c.wantRules) << c.name;
  }
}

// Listing the defaults in its place would show an empty rule list, which
// the next save would store over the real one.
TEST_F(RulesApiTest, ASectionThatCannotBeReadIsNeitherListedNorReplaced) {
  const std::string broken = R"({"firewall":{"rules":[{"id":"x","position":"ten"}]}})";
  root.write(kConfig, broken);
  for (const auto& res : {put(rulesBody(ruleJSON("a"))), api.call("GET", "/api/firewall/rules")}) {
    EXPECT_EQ(res.status, 500);
    const std::string msg = parse(res.body)["error"];
    EXPECT_TRUE(msg.starts_with("the stored firewall section could not be read (json: cannot "
                                "unmarshal string"))
        << msg;
  }
  EXPECT_EQ(root.read(kConfig), broken);
}

// The FQDN refresh holds the cache's lock across its DNS lookups: a save must
// have written and left the configuration lock before it waits on that one.
TEST_F(RulesApiTest, SaveWaitsOnTheFqdnCacheOutsideTheConfigurationLock) {
  std::optional cache(objects::holdFqdnCacheForTest());
  int status = 0;
  const std::string body = rulesBody(
      ruleJSON("blk", R"("action":"block","destination":{"kind":"alias","name":"bad_sites"})"));
  std::thread saver([&] { status = put(body).status; });
  EXPECT_TRUE(test::waitUntil([&] { return root.read(kConfig).find("\"blk\"") != std::string::npos; }));
  // The save, still held up by the cache, must let go of the configuration lock.
  EXPECT_TRUE(test::waitUntil([] {
    if (!config::writeMutex().try_lock()) return false;
    config::writeMutex().unlock();
    return true;
  })) << "the save holds the configuration lock while it waits";
  cache.reset();
  saver.join();
  EXPECT_EQ(status, 200);
}

TEST_F(RulesApiTest, SaveRewritesTheResolverBlocks) {
  const std::string body = rulesBody(
      ruleJSON("blk", R"("action":"block","destination":{"kind":"alias","name":"bad_sites"})"));
  ASSERT_EQ(put(body).status, 200);
  EXPECT_NE(root.read(kBlockFile).find(R"(local-zone: "bad.example" always_nxdomain)"),
            std::string::npos)
      << root.read(kBlockFile);
  const auto calls = stand.calls("unbound-control");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::vector<std::string>{"reload"});

  // The rule gone: the block file is emptied and the name flushed.
  ASSERT_EQ(put(rulesBody(ruleJSON("a"))).status, 200);
  EXPECT_EQ(root.read(kBlockFile), "server:\n");
  EXPECT_EQ(stand.calls("unbound-control").back(),
            (std::vector<std::string>{"flush_zone", "bad.example"}));
}

std::vector<std::string> previewFiles(const std::string& dir) {
  std::vector<std::string> names;
  EXPECT_FALSE(readDir(dir, names));
  return names;
}

TEST_F(RulesApiTest, PreviewCheckedByNft) {
  const std::string tmp = test::makeTempDir("zyt-preview-test");
  const auto oldTmp = test::getEnv("TMPDIR");
  test::setEnv("TMPDIR", tmp);

  // The saved configuration (two rules, one of them disabled here) passes.
  root.write(kConfig, kFixture);
  auto res = call("GET", "/api/firewall/preview");
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value v = parse(res.body);
  EXPECT_EQ(v["rules_count"], 2);
  EXPECT_EQ(v["syntax_ok"], true) << v["syntax_output"];
  EXPECT_EQ(v["syntax_output"], "");
  const std::string script = v["rendered_nft"];
  EXPECT_NE(script.find("table inet zyt_user"), std::string::npos);
  EXPECT_TRUE(previewFiles(tmp).empty());

  // A script that nft refuses: this kernel has no queue support, so an IPS
  // rule fails even the check. Still a 200, with nft's own message.
  const std::string ips = ruleJSON(
      "ips", R"("quick":true,"inspect_ips":true,"source":{"kind":"network","value":"10.0.0.0/8"})");
  ASSERT_EQ(put(rulesBody(ips)).status, 200);
  res = call("POST", "/api/firewall/preview");
  ASSERT_EQ(res.status, 200) << res.body;
  v = parse(res.body);
  EXPECT_EQ(v["rules_count"], 1);
  EXPECT_EQ(v["syntax_ok"], false);
  const std::string out = v["syntax_output"];
  EXPECT_NE(out.find("Error:"), std::string::npos) << out;
  EXPECT_NE(v["rendered_nft"].get<std::string>().find("queue num 0 bypass"), std::string::npos);
  EXPECT_TRUE(previewFiles(tmp).empty());

  // Nothing was loaded by either check.
  EXPECT_EQ(parse(call("GET", "/api/firewall/rules").body)["kernel_applied"], false);

  // No temporary directory to create the file in.
  test::setEnv("TMPDIR", tmp + "/missing");
  res = call("GET", "/api/firewall/preview");
  EXPECT_EQ(res.status, 500);
  const std::string msg = parse(res.body)["error"];
  const RE2 want("open .*/missing/zyt-preview-[0-9]+\\.nft: no such file or directory");
  EXPECT_TRUE(RE2::FullMatch(msg, want)) << msg;

  test::setEnv("TMPDIR", oldTmp);
  ::rmdir(tmp.c_str());
}

TEST_F(RulesApiTest, PreviewScriptLoads) {
  // What the preview shows is the script an apply loads: it loads here too.
  const std::string script = parse(call("GET", "/api/firewall/preview").body)["rendered_nft"];
  nftLoad(script);
  EXPECT_EQ(parse(call("GET", "/api/firewall/rules").body)["kernel_applied"], true);
}

TEST_F(RulesApiTest, LiveListing) {
  auto res = call("GET", "/api/firewall/live");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"ruleset":""})"
                      "\n");

  nftLoad(
      "table inet zyt_user {\n chain input {\n  type filter hook input priority 0;\n"
      "  tcp dport 22 counter accept comment \"rule_a\"\n }\n}\n");
  res = call("POST", "/api/firewall/live");
  ASSERT_EQ(res.status, 200);
  const std::string ruleset = parse(res.body)["ruleset"];
  EXPECT_NE(ruleset.find("table inet zyt_user {"), std::string::npos) << ruleset;
  EXPECT_NE(ruleset.find("comment \"rule_a\""), std::string::npos) << ruleset;

  // Without nft: 500 with the error of running it.
  const auto oldPath = test::getEnv("PATH");
  test::setEnv("PATH", stand.dir());
  res = call("GET", "/api/firewall/live");
  test::setEnv("PATH", oldPath);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, errorReply("exec: \"nft\": executable file not found in $PATH"));

  // A failing nft: the exit status, not the tool's messages.
  stand.add("nft", "", 1, "Error: something\n");
  res = call("GET", "/api/firewall/live");
  EXPECT_EQ(res.body, errorReply("exit status 1"));
}

}  // namespace
}  // namespace zyt::firewall
