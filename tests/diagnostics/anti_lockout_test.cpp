// The anti-lockout route writes the rule list: it must add its rules once,
// never a second rule of an id already there, leave the file byte for byte
// when it changes nothing or cannot read it, and its rules must pass the
// rules API and load into the real kernel table.
#include "firewall/anti_lockout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/config_store.h"
#include "firewall/ruleset_loader.h"
#include "platform/text.h"
#include "platform/json_value.h"
#include "platform/process.h"
#include "support/api_call.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::diagnostics {
namespace {

using firewall::FirewallConfigV2;
using test::kConfig;

json::Value parse(const std::string& text) {
  json::Value v;
  EXPECT_FALSE(json::parseWhole(text, v)) << text;
  return v;
}

using test::errorReply;

// A document with `rules` (JSON list items) and another section beside it.
std::string configWith(const std::string& rules) {
  return R"({"firewall":{"version":2,"rules":[)" + rules + R"(]},"other":{"keep":[1,2]}})";
}

const std::string kUserRule =
    R"({"id":"web","enabled":true,"position":10,"action":"pass","quick":false,"direction":"in",)"
    R"("ip_version":"ipv4","protocol":"tcp","source":{"kind":"any"},)"
    R"("destination":{"kind":"any"},"destination_port":{"kind":"single","port":8443}})";

// The two rules exactly as they are stored.
const char* kStoredAntiLockout =
    R"({"id":"rule_anti_lockout","enabled":true,"position":0,)"
    R"("categories":["system","anti-lockout"],"action":"pass","quick":true,"direction":"in",)"
    R"("ip_version":"ipv4","protocol":"tcp","source":{"kind":"any"},)"
    R"("destination":{"kind":"this_firewall"},"destination_port":{"kind":"range","from":22,)"
    R"("to":22},"description":"Anti-lockout \u2014 auto-managed by zyt-api. Allows SSH (22) and )"
    R"(UI (80) on the management interface."})";
const char* kStoredAntiLockoutUI =
    R"({"id":"rule_anti_lockout_ui","enabled":true,"position":0,)"
    R"("categories":["system","anti-lockout"],"action":"pass","quick":true,"direction":"in",)"
    R"("ip_version":"ipv4","protocol":"tcp","source":{"kind":"any"},)"
    R"("destination":{"kind":"this_firewall"},"destination_port":{"kind":"single","port":80},)"
    R"j("description":"Anti-lockout \u2014 UI access (80)"})j";

class AntiLockoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(test::enterPrivateNetns(&why)) << why;
    root.write("/etc/unbound/zyt-fqdn-alias-block.conf", "server:\n");
    stand.add("unbound-control", "ok\n");
    stand.add("unbound-checkconf", "");
    stand.prependToPath();
  }

  test::Response call(const std::string& method, const std::string& target,
                         const std::string& body = "", bool signedIn = true) const {
    return test::SignedInCaller().call(method, target, body, signedIn);
  }
  test::Response ensure() const { return call("POST", "/api/firewall/anti-lockout"); }
  json::Value storedRules() const { return parse(root.read(kConfig))["firewall"]["rules"]; }

  test::TempRoot root;
  test::StandIns stand;
};

TEST_F(AntiLockoutTest, AddsBothRulesOnceInFrontAndTheRulesAPITakesThemBack) {
  root.write(kConfig, configWith(kUserRule));
  test::Response res = ensure();
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"ensured\":true}\n");
  const json::Value want =
      parse(std::string("[") + kStoredAntiLockout + "," + kStoredAntiLockoutUI + "," + kUserRule +
            "]");
  EXPECT_EQ(storedRules(), want);
  EXPECT_EQ(parse(root.read(kConfig))["other"], parse(R"({"keep":[1,2]})"));

  const std::string once = root.read(kConfig);
  res = ensure();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ensured\":true}\n");
  EXPECT_EQ(root.read(kConfig), once);

  // The editor saves the list it was shown: every rule passes the checks.
  const json::Value listed = parse(call("GET", "/api/firewall/rules").body)["rules"];
  res = call("PUT", "/api/firewall/rules", json::marshal(json::Value{{"rules", listed}}));
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST_F(AntiLockoutTest, AnExistingRuleIdIsNeverAddedTwice) {
  const std::string editedMain =
      R"({"id":"rule_anti_lockout","enabled":false,"position":30,"action":"pass",)"
      R"("direction":"in","ip_version":"ipv4","protocol":"tcp","source":{"kind":"any"},)"
      R"("destination":{"kind":"this_firewall"}})";
  const std::string editedUI =
      R"({"id":"rule_anti_lockout_ui","enabled":false,"position":20,"action":"pass",)"
      R"("quick":false,"direction":"in","ip_version":"ipv4","protocol":"tcp","source":{"kind":"any"},)"
      R"("destination":{"kind":"this_firewall"},"description":"mine"})";
  struct Case {
    const char* name;
    std::string rules;
    std::string want;  // "" when the file must stay as it was
  };
  const Case cases[] = {
      {"the main rule, disabled and edited", kUserRule + "," + editedMain, ""},
      {"the main rule without the UI rule", editedMain, ""},
      {"both, edited", editedUI + "," + editedMain, ""},
      {"only the UI rule: the main one is added, the UI one kept as it is",
       kUserRule + "," + editedUI,
       std::string("[") + kStoredAntiLockout + "," + kUserRule + "," + editedUI + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.write(kConfig, configWith(c.rules));
    const std::string before = root.read(kConfig);
    const test::Response res = ensure();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"ensured\":true}\n");
    if (c.want.empty()) {
      EXPECT_EQ(root.read(kConfig), before);
    } else {
      EXPECT_EQ(storedRules(), parse(c.want));
    }
  }
}

TEST_F(AntiLockoutTest, RefusalsAndFailuresWriteNothing) {
  // No configuration file: nothing is created.
  test::Response res = ensure();
  EXPECT_EQ(res.status, 500);
  const std::string missing = parse(res.body)["error"];
  EXPECT_TRUE(missing.starts_with("open ") &&
              missing.ends_with("/etc/zyt/config.json: no such file or directory"))
      << missing;
  EXPECT_FALSE(root.exists(kConfig));

  // A section the store cannot decode is not replaced by the defaults.
  const std::string broken = R"({"firewall":{"version":2,"rules":[{"id":7}]},"other":1})";
  root.write(kConfig, broken);
  res = ensure();
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(parse(res.body)["error"].get<std::string>().starts_with(
      "the stored firewall section could not be read"))
      << res.body;
  EXPECT_EQ(root.read(kConfig), broken);

  root.write(kConfig, configWith(kUserRule));
  const std::string before = root.read(kConfig);
  res = call("GET", "/api/firewall/anti-lockout");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, errorReply("method not allowed"));
  res = call("POST", "/api/firewall/anti-lockout", "", false);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, errorReply("not authenticated"));
  EXPECT_EQ(root.read(kConfig), before);
}

TEST_F(AntiLockoutTest, TheSavedRulesRenderAndLoadIntoTheKernel) {
  // The rules go to the firewall's own addresses: it needs one besides lo.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
        {"ip", "addr", "add", "192.0.2.1/24", "dev", "v0"},
        {"ip", "link", "set", "v0", "up"}}) {
    RunOptions o;
    o.argv = args;
    o.combinedOutput = true;
    const RunResult r = runProcess(o);
    ASSERT_FALSE(r.error) << r.out;
  }
  root.write(kConfig, configWith(kUserRule));
  ASSERT_EQ(ensure().status, 200);

  FirewallConfigV2 cfg;
  ASSERT_FALSE(firewall::readFirewallConfigForLoad(cfg));
  RunOptions load;
  load.argv = {"nft", "-f", "-"};
  std::string script;
  ASSERT_FALSE(firewall::renderSavedRuleset(cfg, script));
  load.stdinData = firewall::atomicLoadText(script);
  load.combinedOutput = true;
  const RunResult loaded = runProcess(load);
  ASSERT_FALSE(loaded.error) << loaded.out;

  RunOptions list;
  list.argv = {"nft", "list", "chain", "inet", "zyt_user", "input"};
  const RunResult listed = runProcess(list);
  ASSERT_FALSE(listed.error) << listed.err;
  // Each rule is one line of the input chain, found by the id its comment
  // begins with, ahead of the user's rule.
  const std::vector<std::string> lines = text::split(listed.out, "\n");
  const auto lineOf = [&](const std::string& id) {
    std::vector<size_t> at;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find("comment \"" + id + " ") != std::string::npos ||
          lines[i].find("comment \"" + id + "\"") != std::string::npos) {
        at.push_back(i);
      }
    }
    EXPECT_EQ(at.size(), 1u) << id << "\n" << listed.out;
    return at.empty() ? lines.size() : at[0];
  };
  const size_t ssh = lineOf("rule_anti_lockout");
  const size_t ui = lineOf("rule_anti_lockout_ui");
  const size_t web = lineOf("web");
  ASSERT_LT(ssh, ui);
  ASSERT_LT(ui, web);
  EXPECT_NE(lines[ssh].find("ip daddr 192.0.2.1 tcp dport 22-22 counter packets 0 bytes 0 accept"),
            std::string::npos)
      << lines[ssh];
  EXPECT_NE(lines[ui].find("ip daddr 192.0.2.1 tcp dport 80 counter packets 0 bytes 0 accept"),
            std::string::npos)
      << lines[ui];
}

}  // namespace
}  // namespace zyt::diagnostics
