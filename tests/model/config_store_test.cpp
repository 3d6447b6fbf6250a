#include "model/config_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "core/redact.h"
#include "platform/files.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "platform/log.h"
#include "support/temp_root.h"

namespace zyt::firewall {
namespace {

using test::kConfig;

class ConfigStoreTest : public ::testing::Test {
 protected:
  mode_t modeOf(const char* sys) const {
    struct stat st {};
    EXPECT_EQ(::stat(root.path(sys).c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  test::TempRoot root;
};

TEST_F(ConfigStoreTest, ReaderDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    size_t wantAttacks;
    size_t wantRules;
    std::map<std::string, std::string> wantPolicy;
  };
  const std::map<std::string, std::string> accept = {
      {"forward", "accept"}, {"input", "accept"}, {"output", "accept"}};
  const Case cases[] = {
      {"no file", std::nullopt, 0, 0, accept},
      {"not json", "{oops", 0, 0, accept},
      {"no section", R"({"vpn":{}})", 5, 0, accept},
      {"null section", R"({"firewall":null})", 5, 0, accept},
      {"wrong type deep inside", R"({"firewall":{"rules":[{"id":"r","position":"10"}]}})", 0, 0,
       accept},
      {"one chain replaces the map", R"({"firewall":{"default_policy":{"input":"drop"}}})", 5, 0,
       {{"input", "drop"}}},
      {"empty map stays empty", R"({"firewall":{"default_policy":{}}})", 5, 0, {}},
      {"null map keeps the default", R"({"firewall":{"default_policy":null,"rules":null}})", 5, 0,
       accept},
      {"rules read", R"({"firewall":{"version":7,"rules":[{"id":"a"},{"id":"b"}]}})", 5, 2, accept},
  };
  for (const auto& c : cases) {
    if (c.file) {
      root.write(kConfig, *c.file);
    } else {
      ::unlink(root.path(kConfig).c_str());
    }
    const FirewallConfigV2 cfg = readFirewallConfigV2();
    EXPECT_EQ(cfg.version, 2) << c.name;
    EXPECT_EQ(cfg.dos.attacks.size(), c.wantAttacks) << c.name;
    EXPECT_FALSE(cfg.dos.enabled) << c.name;
    EXPECT_EQ(cfg.rules.size(), c.wantRules) << c.name;
    const std::map<std::string, std::string> policy(cfg.default_policy.begin(),
                                                    cfg.default_policy.end());
    EXPECT_EQ(policy, c.wantPolicy) << c.name;
  }
}

// The switches survive: an antispoof-only setting stores no attacks.
TEST_F(ConfigStoreTest, DosWithoutAttacksGetsDefaultAttacksAndKeepsItsSwitches) {
  root.write(kConfig, R"({"firewall":{"dos":{"enabled":true,"antispoof":true,"attacks":[]}}})");
  const auto cfg = readFirewallConfigV2();
  EXPECT_TRUE(cfg.dos.enabled);
  EXPECT_TRUE(cfg.dos.antispoof);
  ASSERT_EQ(cfg.dos.attacks.size(), 5u);
  std::map<std::string, std::pair<int64_t, int64_t>> got;
  for (const auto& a : cfg.dos.attacks) got[a.type] = {a.packet_rate, a.burst};
  EXPECT_EQ(got, (std::map<std::string, std::pair<int64_t, int64_t>>{{"icmp_flood", {50, 20}},
                                                                   {"ip_flood", {1000, 200}},
                                                                   {"syn_flood", {200, 50}},
                                                                   {"tcp_flood", {500, 100}},
                                                                   {"udp_flood", {500, 100}}}));
}

TEST_F(ConfigStoreTest, WriteFailsWithoutFileAndCreatesNothing) {
  const Error err = writeFirewallConfigV2(defaultFirewallConfig());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + root.path(kConfig) + ": no such file or directory");
  EXPECT_FALSE(root.exists(kConfig));
  EXPECT_FALSE(root.exists("/etc/zyt/config.json.tmp"));
}

TEST_F(ConfigStoreTest, SaveKeepsOtherSectionsAndDropsUnmodelledKeys) {
  root.write(kConfig,
             R"({"zeta":{"b":9007199254740993,"a":[1.0,"<x>"]},"vpn":{"wireguard":{"port":51820}},)"
             R"("firewall":{"version":7,"unknown":1,"rules":[{"id":"r1","extra":true}]},)"
             R"("interfaces":{"eth0":{"role":"lan"}},"system":{"hostname":"fw"}})");
  ASSERT_FALSE(writeFirewallConfigV2(readFirewallConfigV2()));
  const std::string text = root.read(kConfig);
  json::Value doc;
  ASSERT_FALSE(json::parseWhole(text, doc));
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"firewall", "interfaces", "system", "vpn", "zeta"}));
  EXPECT_NE(text.find("\"zeta\": {\n    \"a\": [\n      1,\n      \"\\u003cx\\u003e\"\n    ],\n    \"b\": 9007199254740992\n  }"),
            std::string::npos)
      << text;
  EXPECT_EQ(doc["firewall"]["version"], 2);
  EXPECT_FALSE(doc["firewall"].contains("unknown"));
  EXPECT_FALSE(doc["firewall"]["rules"][0].contains("extra"));
  EXPECT_FALSE(doc["firewall"].contains("static_routes"));
  EXPECT_FALSE(doc["firewall"].contains("rule_groups"));
  EXPECT_EQ(doc["firewall"]["aliases"], json::Value::array());
  EXPECT_EQ(text.back(), '}');  // no final newline
}

TEST_F(ConfigStoreTest, WriterRefusesASectionItCannotRead) {
  const std::string stored =
      R"({"firewall":{"rules":[{"id":"keep-me","position":"10"}],"zones":[{"name":"office"}]}})";
  root.write(kConfig, stored);
  bool called = false;
  const FirewallUpdate r = updateFirewallConfig([&](FirewallConfigV2&) {
    called = true;
    return config::write();
  });
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(called);
  EXPECT_FALSE(r.wrote());
  EXPECT_EQ(r.error.message(),
            "the stored firewall section could not be read (json: cannot unmarshal string into "
            "Go struct field FirewallRuleV2.firewall.rules.position of type int64); nothing was "
            "changed");
  EXPECT_EQ(root.read(kConfig), stored);
}

TEST_F(ConfigStoreTest, OutcomesOfAnUpdate) {
  const std::string stored = R"({"firewall":{"rules":[{"id":"a"}]},"other":1})";
  struct Case {
    const char* name;
    config::Outcome outcome;
    bool wrote;
  };
  const Case cases[] = {
      {"write", config::write(), true},
      {"unchanged", config::unchanged(), false},
      {"refused", config::refuse(FailureKind::Conflict, "taken"), false},
  };
  for (const Case& c : cases) {
    root.write(kConfig, stored);
    const FirewallUpdate r = updateFirewallConfig([&](FirewallConfigV2& cfg) {
      EXPECT_TRUE(config::insideUpdateCycle());
      cfg.rules[0].id = "b";
      return c.outcome;
    });
    EXPECT_FALSE(config::insideUpdateCycle());
    EXPECT_FALSE(r.error) << c.name;
    EXPECT_EQ(r.wrote(), c.wrote) << c.name;
    EXPECT_EQ(r.outcome.kind, c.outcome.kind) << c.name;
    EXPECT_EQ(r.outcome.failure, c.outcome.failure) << c.name;
    EXPECT_EQ(r.outcome.message, c.outcome.message) << c.name;
    if (c.wrote) {
      EXPECT_EQ(r.written.rules.at(0).id, "b");
      EXPECT_EQ(readFirewallConfigV2().rules.at(0).id, "b");
    } else {
      EXPECT_EQ(root.read(kConfig), stored) << c.name;
      EXPECT_TRUE(r.written.rules.empty()) << c.name;
    }
  }
}

TEST_F(ConfigStoreTest, WorkThatMayWaitIsFlaggedInsideAnUpdateCycle) {
  root.write(kConfig, "{}");
  std::vector<std::string> logs;
  setLogSink([&logs](std::string_view l) { logs.emplace_back(l.substr(20)); });
  config::setStrictUpdateCycleForTest(false);
  config::assertOutsideUpdateCycle("DNS lookup");
  EXPECT_TRUE(logs.empty());
  updateFirewallConfig([](FirewallConfigV2&) {
    config::assertOutsideUpdateCycle("DNS lookup");
    return config::unchanged();
  });
  setLogSink(nullptr);
  EXPECT_EQ(logs, std::vector<std::string>{
                      "config: DNS lookup inside a configuration update cycle\n"});

  config::setStrictUpdateCycleForTest(true);
  EXPECT_DEATH(updateFirewallConfig([](FirewallConfigV2&) {
                 config::assertOutsideUpdateCycle("runProcess nft");
                 return config::unchanged();
               }),
               "runProcess nft inside a configuration update cycle");
  config::assertOutsideUpdateCycle("outside");  // no abort
  config::setStrictUpdateCycleForTest(false);
}

// The directory bind password is kept in the file for the identity agent and
// left out wherever the service shows the record.
TEST_F(ConfigStoreTest, SecretFieldKeptInTheFileLeftOutOfReplies) {
  root.write(kConfig, "{}", 0600);
  ASSERT_FALSE(updateFirewallConfig([](FirewallConfigV2& cfg) {
                 cfg.inspection.identity.enabled = true;
                 cfg.inspection.identity.ldap_bind_user = "cn=svc";
                 cfg.inspection.identity.ldap_bind_pass = "b1nd-<pw>";
                 return config::write();
               }).error);
  EXPECT_NE(root.read(kConfig).find(R"("ldap_bind_pass": "b1nd-\u003cpw\u003e")"),
            std::string::npos);
  const inspection::Identity back = readFirewallConfigV2().inspection.identity;
  EXPECT_EQ(back.ldap_bind_pass, "b1nd-<pw>");

  const std::string full = json::marshal(back);
  const std::string shown = core::marshalRedacted(back);
  EXPECT_EQ(shown.find("ldap_bind_pass"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("b1nd"), std::string::npos) << shown;
  const std::string cut = R"("ldap_bind_pass":"b1nd-\u003cpw\u003e",)";
  ASSERT_NE(full.find(cut), std::string::npos) << full;
  EXPECT_EQ(shown, std::string(full).erase(full.find(cut), cut.size()));
  // At depth too: the whole section as a reply would show it.
  EXPECT_EQ(core::marshalRedacted(readFirewallConfigV2()).find("b1nd"), std::string::npos);
}

TEST_F(ConfigStoreTest, ModeIsNeverLoosened) {
  for (const auto& [before, after] : std::vector<std::pair<mode_t, mode_t>>{
           {0600, 0600}, {0644, 0640}, {0640, 0640}, {0400, 0400}}) {
    root.write(kConfig, "{}", before);
    ASSERT_FALSE(updateFirewallConfig([](FirewallConfigV2&) { return config::write(); }).error);
    EXPECT_EQ(modeOf(kConfig), after) << std::oct << before;
  }
}

TEST_F(ConfigStoreTest, ConcurrentWritersLoseNoUpdate) {
  root.write(kConfig, R"({"vpn":{"keep":true}})");
  constexpr int kThreads = 16, kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_FALSE(updateFirewallConfig([&](FirewallConfigV2& cfg) {
          FirewallRuleV2 r;
          r.id = "r" + std::to_string(t) + "_" + std::to_string(i);
          cfg.rules.push_back(r);
          return config::write();
        }).error);
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto cfg = readFirewallConfigV2();
  EXPECT_EQ(cfg.rules.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_NE(root.read(kConfig).find("\"keep\": true"), std::string::npos);
}

// Every record and every layer key of a full section survives a read and a
// save, in the same order, with null and [] kept apart.
TEST_F(ConfigStoreTest, FullSectionRoundTripLosesNothing) {
  std::string fw, layers;
  ASSERT_FALSE(readFile(std::string(ZYT_SOURCE_DIR) + "/tests/fixtures/firewall_full.json", fw));
  ASSERT_FALSE(
      readFile(std::string(ZYT_SOURCE_DIR) + "/tests/fixtures/layer_settings_full.json", layers));
  json::Value section, layerValues;
  ASSERT_FALSE(json::parseWhole(fw, section));
  ASSERT_FALSE(json::parseWhole(layers, layerValues));
  for (const auto& [k, v] : layerValues.items()) section[k] = v;
  json::Value doc = json::Value::object();
  doc["firewall"] = section;
  doc["vpn"] = test::parseJson(R"({"wireguard":{"enabled":true}})");
  root.write(kConfig, json::marshalIndent(doc), 0600);

  ASSERT_FALSE(updateFirewallConfig([](FirewallConfigV2&) { return config::write(); }).error);
  json::Value after;
  ASSERT_FALSE(json::parseWhole(root.read(kConfig), after));
  EXPECT_EQ(after["firewall"].dump(2), section.dump(2));
  EXPECT_EQ(after["vpn"], doc["vpn"]);
  EXPECT_EQ(modeOf(kConfig), 0600u);
}

TEST_F(ConfigStoreTest, KilledWriterLeavesAValidFile) {
  FirewallConfigV2 big = defaultFirewallConfig();
  for (int i = 0; i < 3000; ++i) {
    FirewallRuleV2 r;
    r.id = "rule_" + std::to_string(i);
    r.description = std::string(64, 'x');
    big.rules.push_back(r);
  }
  root.write(kConfig, R"({"system":{"hostname":"fw"}})");
  ASSERT_FALSE(writeFirewallConfigV2(big));
  std::mt19937 rng(42);
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) (void)writeFirewallConfigV2(big);
    }
    // The kill lands at a random moment of the writes.
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 30000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    json::Value doc;
    ASSERT_FALSE(json::parseWhole(root.read(kConfig), doc)) << "round " << round;
    EXPECT_EQ(doc["firewall"]["rules"].size(), 3000u);
    EXPECT_EQ(doc["system"]["hostname"], "fw");
  }
}

}  // namespace
}  // namespace zyt::firewall
