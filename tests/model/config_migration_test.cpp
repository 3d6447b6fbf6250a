#include "model/config_migration.h"

#include <gtest/gtest.h>

#include <mutex>

#include "model/config_store.h"
#include "platform/json.h"
#include "platform/log.h"
#include "support/temp_root.h"

namespace zyt::firewall {
namespace {

using test::kConfig;
constexpr const char* kBackup = "/etc/zyt/config.json.pre-v2-fw.bak";

FirewallRule v1(std::string json) {
  FirewallRule r;
  EXPECT_FALSE(json::unmarshal(json, r)) << json;
  return r;
}

TEST(Migration, RuleConversions) {
  struct Case {
    const char* v1;
    const char* want;  // the converted rule as stored
  };
  const Case cases[] = {
      {R"({"id":"r1","enabled":true,"chain":"forward","protocol":"tcp","action":"drop",)"
       R"("src_addr":"10.0.0.0/8","dst_port":"1000-2000","position":3})",
       R"({"id":"r1","enabled":true,"position":3,"action":"block","quick":true,"direction":"in",)"
       R"("ip_version":"ipv4","protocol":"tcp","source":{"kind":"network","value":"10.0.0.0/8"},)"
       R"("destination":{"kind":"any"},"destination_port":{"kind":"range","from":1000,"to":2000}})"},
      // words, comma lists and unknown protocols keep their meaning only as far as they can
      {R"({"id":"r2","chain":"output","protocol":"http","action":"accept","src_addr":"lan",)"
       R"("dst_port":"http","src_port":"80,443","log":true,"comment":"web"})",
       R"({"id":"r2","enabled":false,"position":0,"action":"pass","quick":true,"log":true,)"
       R"("direction":"out","ip_version":"ipv4","protocol":"any","source":{"kind":"any"},)"
       R"("destination":{"kind":"any"},"description":"web"})"},
      // protocol names in any case
      {R"({"id":"r3","chain":"input","protocol":"TCP","action":"reject","dst_port":"22"})",
       R"({"id":"r3","enabled":false,"position":0,"action":"reject","quick":true,"direction":"in",)"
       R"("ip_version":"ipv4","protocol":"tcp","source":{"kind":"any"},"destination":{"kind":"any"},)"
       R"("destination_port":{"kind":"single","port":22}})"},
      // IPv6 addresses get the IPv6 family
      {R"({"id":"r4","enabled":true,"chain":"input","protocol":"udp","action":"accept",)"
       R"("src_addr":"2001:db8::/32","dst_addr":"2001:db8::1"})",
       R"({"id":"r4","enabled":true,"position":0,"action":"pass","quick":true,"direction":"in",)"
       R"("ip_version":"ipv6","protocol":"udp","source":{"kind":"network","value":"2001:db8::/32"},)"
       R"("destination":{"kind":"host","value":"2001:db8::1"}})"},
      // a mixed-family rule matches nothing: kept, disabled
      {R"({"id":"r5","enabled":true,"chain":"input","protocol":"any","action":"drop",)"
       R"("src_addr":"192.0.2.1","dst_addr":"2001:db8::1"})",
       R"({"id":"r5","enabled":false,"position":0,"action":"block","quick":true,"direction":"in",)"
       R"("ip_version":"ipv4","protocol":"any","source":{"kind":"host","value":"192.0.2.1"},)"
       R"("destination":{"kind":"host","value":"2001:db8::1"}})"},
      // reversed and partly invalid ranges keep their valid ports
      {R"({"id":"r6","enabled":true,"chain":"input","protocol":"tcp","action":"drop",)"
       R"("dst_port":"2000 - 1000","src_port":"0-1024"})",
       R"({"id":"r6","enabled":true,"position":0,"action":"block","quick":true,"direction":"in",)"
       R"("ip_version":"ipv4","protocol":"tcp","source":{"kind":"any"},)"
       R"("source_port":{"kind":"range","from":1,"to":1024},"destination":{"kind":"any"},)"
       R"("destination_port":{"kind":"range","from":1000,"to":2000}})"},
      // a port nft cannot hold matches nothing: kept, disabled
      {R"({"id":"r7","enabled":true,"chain":"input","protocol":"udp","action":"drop","dst_port":"70000"})",
       R"({"id":"r7","enabled":false,"position":0,"action":"block","quick":true,"direction":"in",)"
       R"("ip_version":"ipv4","protocol":"udp","source":{"kind":"any"},"destination":{"kind":"any"},)"
       R"("destination_port":{"kind":"single","port":70000}})"},
      // interfaces: equal in and out give one, out alone gives one
      {R"({"id":"r8","chain":"forward","in_iface":"eth1","out_iface":"eth1","protocol":"","action":"accept"})",
       R"({"id":"r8","enabled":false,"position":0,"action":"pass","quick":true,"direction":"in",)"
       R"("ip_version":"ipv4","protocol":"any","interfaces":["eth1"],"source":{"kind":"any"},)"
       R"("destination":{"kind":"any"}})"},
      {R"({"id":"r9","chain":"forward","out_iface":"eth2","protocol":"icmp","action":"accept"})",
       R"({"id":"r9","enabled":false,"position":0,"action":"pass","quick":true,"direction":"in",)"
       R"("ip_version":"ipv4","protocol":"icmp","interfaces":["eth2"],"source":{"kind":"any"},)"
       R"("destination":{"kind":"any"}})"},
  };
  setLogSink([](std::string_view) {});
  for (const auto& c : cases) EXPECT_EQ(json::marshal(migrateOldRule(v1(c.v1))), c.want) << c.v1;
  setLogSink(nullptr);
}

TEST(Migration, InexactConversionsAreLogged) {
  std::mutex mu;
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  migrateOldRule(v1(R"({"id":"x","protocol":"http","src_addr":"lan","dst_port":"2000-1000"})"));
  setLogSink(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("firewall config migration: rule \"x\": protocol \"http\" is not known"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("source address \"lan\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("destination port range 2000-1000 was reversed"), std::string::npos);
}

class MigrationFileTest : public ::testing::Test {
 protected:
  void SetUp() override { setLogSink([](std::string_view) {}); }
  void TearDown() override { setLogSink(nullptr); }
  test::TempRoot root;
};

TEST_F(MigrationFileTest, FileWithoutSectionGetsTheEmptyVersion2Section) {
  const std::string before = R"({"system":{"hostname":"fw"},"vpn":{"n":1}})";
  root.write(kConfig, before);
  ASSERT_FALSE(migrateConfigInPlace());
  EXPECT_EQ(root.read(kBackup), before);
  EXPECT_EQ(root.read(kConfig),
            "{\n  \"firewall\": {\n    \"aliases\": [],\n    \"gateways\": [],\n    \"rules\": [],\n"
            "    \"schedules\": [],\n    \"version\": 2\n  },\n  \"system\": {\n    \"hostname\": "
            "\"fw\"\n  },\n  \"vpn\": {\n    \"n\": 1\n  }\n}");
  // A second start does nothing.
  ::unlink(root.path(kBackup).c_str());
  const std::string after = root.read(kConfig);
  ASSERT_FALSE(migrateConfigInPlace());
  EXPECT_EQ(root.read(kConfig), after);
  EXPECT_FALSE(root.exists(kBackup));
}

TEST_F(MigrationFileTest, Version1SectionKeepsItsOtherKeys) {
  root.write(kConfig,
             R"({"firewall":{"version":1,"default_policy":{"input":"drop"},"zones":[{"name":"z"}],)"
             R"("aliases":[{"name":"a"}],"rules":[{"id":"r1","enabled":true,"chain":"input",)"
             R"("protocol":"tcp","action":"accept","dst_port":"22","position":1}]}})");
  ASSERT_FALSE(migrateConfigInPlace());
  const auto cfg = readFirewallConfigV2();
  ASSERT_EQ(cfg.rules.size(), 1u);
  EXPECT_EQ(cfg.rules[0].action, "pass");
  ASSERT_TRUE(cfg.rules[0].destination_port);
  EXPECT_EQ(cfg.rules[0].destination_port->port, 22);
  EXPECT_EQ(cfg.default_policy.at("input"), "drop");
  ASSERT_EQ(cfg.zones.size(), 1u);
  ASSERT_EQ(cfg.aliases.size(), 1u);
  EXPECT_EQ(cfg.aliases[0].name, "a");
}

TEST_F(MigrationFileTest, OddVersionsAreLeftAlone) {
  for (const std::string& text : {std::string(R"({"firewall":{"version":"2","rules":[]}})"),
                                  std::string(R"({"firewall":{"version":2.5,"rules":[]}})"),
                                  std::string(R"({"firewall":{"version":3}})")}) {
    root.write(kConfig, text);
    const Error err = migrateConfigInPlace();
    EXPECT_EQ(root.read(kConfig), text);
    EXPECT_FALSE(root.exists(kBackup)) << text;
    if (text.find("\"2\"") != std::string::npos) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "read old config: firewall version is not a number");
    } else {
      EXPECT_FALSE(err) << err.message();
    }
  }
}

TEST_F(MigrationFileTest, FailuresLeaveTheFileAsItWas) {
  EXPECT_TRUE(migrateConfigInPlace());  // no file
  root.write(kConfig, R"({"firewall":{"rules":[{"id":5}]}})");
  const Error err = migrateConfigInPlace();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("read old config: json: cannot unmarshal number", 0), 0u)
      << err.message();
  EXPECT_EQ(root.read(kConfig), R"({"firewall":{"rules":[{"id":5}]}})");
}

}  // namespace
}  // namespace zyt::firewall
