#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <re2/re2.h>

#include "model/endpoint.h"
#include "model/firewall_v2.h"
#include "model/object_records.h"
#include "platform/files.h"
#include "platform/json_value.h"

namespace zyt::firewall {
namespace {

using objects::Alias;
using objects::DNSSecurityConfig;
using objects::GatewayDef;
using objects::GatewayGroup;
using objects::NATRule;
using objects::RuleGroup;
using objects::Schedule;
using objects::ScheduleWindow;
using objects::Service;
using objects::ServiceGroup;
using objects::StaticRoute;
using objects::Zone;

const std::string kFixture = std::string(ZYT_SOURCE_DIR) + "/tests/fixtures/firewall_full.json";

std::vector<std::string> keysOf(const std::string& text) {
  json::Value v;
  EXPECT_FALSE(json::parseWhole(text, v)) << text;
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  return keys;
}

FirewallConfigV2 loadFixture(std::string* text = nullptr) {
  std::string raw;
  EXPECT_FALSE(readFile(kFixture, raw));
  FirewallConfigV2 cfg;
  const Error err = json::unmarshal(raw, cfg);
  EXPECT_FALSE(err) << err.message();
  if (text) *text = raw;
  return cfg;
}

// A layer section still written as {} in the fixture stands for the layer's
// record with nothing set; a filled one must come back verbatim.
template <class T>
void expandEmptyLayer(std::string& text, std::string_view key) {
  const std::string empty = "\n  \"" + std::string(key) + "\": {}";
  const auto at = text.find(empty);
  if (at == std::string::npos) return;
  std::string body = json::marshalIndent(T{});
  for (size_t i = 0; (i = body.find('\n', i)) != std::string::npos; i += 3) {
    body.insert(i + 1, "  ");
  }
  text.replace(at, empty.size(), "\n  \"" + std::string(key) + "\": " + body);
}

TEST(FirewallModelRecords, FixtureRoundTripsByteForByte) {
  std::string want;
  const FirewallConfigV2 cfg = loadFixture(&want);
  ASSERT_FALSE(want.empty());
  expandEmptyLayer<inspection::InspectionConfig>(want, "inspection");
  expandEmptyLayer<inspection::DosConfig>(want, "dos");
  expandEmptyLayer<inspection::IPSEngineConfig>(want, "ips");
  expandEmptyLayer<inspection::ThreatIntelConfig>(want, "threat_intel");
  expandEmptyLayer<inspection::SniJa3Config>(want, "sni_ja3");
  expandEmptyLayer<inspection::SSLInspectConfig>(want, "ssl_inspect");
  EXPECT_EQ(json::marshalIndent(cfg), want);

  // Null and empty lists of objects survive as written.
  ASSERT_EQ(cfg.zones.size(), 2u);
  EXPECT_TRUE(cfg.zones[1].interfaces.isNil());
  ASSERT_EQ(cfg.aliases.size(), 2u);
  EXPECT_FALSE(cfg.aliases[1].entries.isNil());
}

TEST(FirewallModelRecords, KeysOfFilledRecordsInOrder) {
  const FirewallConfigV2 cfg = loadFixture();
  ASSERT_FALSE(cfg.rules.empty());
  ASSERT_FALSE(cfg.schedules.empty() || cfg.schedules[0].windows.empty());
  ASSERT_FALSE(cfg.aliases.empty() || cfg.gateways.empty() || cfg.static_routes.empty() ||
               cfg.zones.empty() || cfg.services.empty() || cfg.service_groups.empty() ||
               cfg.nat.empty() || cfg.gateway_groups.empty() || cfg.rule_groups.empty());
  const Endpoint endpoint{"alias", "eth0", "192.0.2.1", "lan_hosts"};
  const PortSpec ports{"range", 80, 1000, 2000, "web_ports"};

  struct Case {
    const char* record;
    std::string text;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"FirewallConfigV2", json::marshal(cfg),
       {"version", "default_policy", "rules", "aliases", "schedules", "gateways", "static_routes",
        "zones", "services", "service_groups", "nat", "gateway_groups", "rule_groups",
        "inspection", "dos", "ips", "threat_intel", "sni_ja3", "ssl_inspect", "dns_security"}},
      {"FirewallRuleV2", json::marshal(cfg.rules[0]),
       {"id", "enabled", "position", "categories", "action", "quick", "log", "direction",
        "ip_version", "protocol", "source_zones", "destination_zones", "interfaces",
        "invert_interface", "view_iface", "source", "invert_source", "source_port",
        "destination", "invert_destination", "destination_port", "service", "service_group",
        "tcp_flags", "icmp_types", "state_type", "state_match", "dscp", "set_dscp",
        "max_states", "max_src_conn", "max_src_conn_rate", "max_established", "set_priority",
        "set_tag", "match_tag", "source_os", "state_timeout", "inspect_ips",
        "inspect_app_control", "inspect_web_filter", "inspect_dns_filter",
        "inspect_file_filter", "inspect_av", "inspect_dlp", "inspect_ssl", "traffic_shaper_in",
        "traffic_shaper_out", "user_groups", "gateway", "reply_to", "schedule", "description",
        "group", "exclude_source", "exclude_destination"}},
      {"Endpoint", json::marshal(endpoint), {"kind", "iface", "value", "name"}},
      {"PortSpec", json::marshal(ports), {"kind", "port", "from", "to", "name"}},
      {"Zone", json::marshal(cfg.zones[0]),
       {"id", "name", "description", "interfaces", "trust", "builtin"}},
      {"Alias", json::marshal(cfg.aliases[0]),
       {"id", "name", "type", "description", "entries", "builtin"}},
      {"Service", json::marshal(cfg.services[0]),
       {"id", "name", "description", "protocol", "ports", "builtin"}},
      {"ServiceGroup", json::marshal(cfg.service_groups[0]),
       {"id", "name", "description", "members"}},
      {"Schedule", json::marshal(cfg.schedules[0]), {"id", "name", "description", "windows"}},
      {"ScheduleWindow", json::marshal(cfg.schedules[0].windows[0]),
       {"days", "start_time", "end_time"}},
      {"RuleGroup", json::marshal(cfg.rule_groups[0]), {"id", "name", "description", "position"}},
      {"NATRule", json::marshal(cfg.nat[0]),
       {"id", "enabled", "position", "kind", "description", "interface", "protocol", "source",
        "destination", "dest_port", "translated_address", "translated_port",
        "auto_firewall_rule", "auto_rule_id"}},
      {"GatewayDef", json::marshal(cfg.gateways[0]),
       {"id", "name", "interface", "next_hop_ip", "fwmark", "table_id"}},
      {"GatewayGroup", json::marshal(cfg.gateway_groups[0]),
       {"id", "name", "description", "mode", "members"}},
      {"StaticRoute", json::marshal(cfg.static_routes[0]),
       {"id", "enabled", "destination", "gateway", "interface", "description"}},
      {"DNSSecurityConfig", json::marshal(cfg.dns_security), {"block_doh", "block_dot"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keysOf(c.text), c.keys) << c.record;
  EXPECT_EQ(keysOf(json::marshal(cfg.rules[0])).size(), 56u);
}

// What a record built with nothing set writes: the keys that stay when empty.
TEST(FirewallModelRecords, EmptyRecordsKeepOnlyAlwaysWrittenKeys) {
  struct Case {
    const char* record;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"FirewallRuleV2", json::marshal(FirewallRuleV2{}),
       R"({"id":"","enabled":false,"position":0,"action":"","quick":false,"direction":"",)"
       R"("ip_version":"","protocol":"","source":{"kind":""},"destination":{"kind":""}})"},
      {"Endpoint", json::marshal(Endpoint{}), R"({"kind":""})"},
      {"PortSpec", json::marshal(PortSpec{}), R"({"kind":""})"},
      {"Zone", json::marshal(Zone{}), R"({"id":"","name":"","interfaces":null,"trust":""})"},
      {"Alias", json::marshal(Alias{}), R"({"id":"","name":"","type":"","entries":null})"},
      {"Service", json::marshal(Service{}), R"({"id":"","name":"","protocol":""})"},
      {"ServiceGroup", json::marshal(ServiceGroup{}), R"({"id":"","name":"","members":null})"},
      {"Schedule", json::marshal(Schedule{}), R"({"id":"","name":"","windows":null})"},
      {"ScheduleWindow", json::marshal(ScheduleWindow{}),
       R"({"days":null,"start_time":"","end_time":""})"},
      {"RuleGroup", json::marshal(RuleGroup{}), R"({"id":"","name":"","position":0})"},
      {"NATRule", json::marshal(NATRule{}),
       R"({"id":"","enabled":false,"position":0,"kind":"","source":{"kind":""},)"
       R"("destination":{"kind":""}})"},
      {"GatewayDef", json::marshal(GatewayDef{}),
       R"({"id":"","name":"","interface":"","next_hop_ip":"","fwmark":0,"table_id":0})"},
      {"GatewayGroup", json::marshal(GatewayGroup{}),
       R"({"id":"","name":"","mode":"","members":null})"},
      {"StaticRoute", json::marshal(StaticRoute{}),
       R"({"id":"","enabled":false,"destination":"","gateway":""})"},
      {"DNSSecurityConfig", json::marshal(DNSSecurityConfig{}), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.record;
}

TEST(FirewallModelRecords, RuleWithEmptyOptionalValuesWritesOnlyRequiredKeys) {
  // Empty lists, false flags, zeros and null optionals given explicitly.
  const char* body =
      R"({"id":"r1","enabled":true,"position":10,"categories":[],"action":"pass","quick":true,)"
      R"("log":false,"direction":"in","ip_version":"ipv4","protocol":"tcp","interfaces":[],)"
      R"("source":{"kind":"any","iface":"","value":"","name":""},"source_port":null,)"
      R"("destination":{"kind":"any"},"destination_port":null,"max_states":0,)"
      R"("user_groups":[],"exclude_source":null,"exclude_destination":null})";
  FirewallRuleV2 rule;
  ASSERT_FALSE(json::unmarshal(body, rule));
  EXPECT_EQ(json::marshal(rule),
            R"({"id":"r1","enabled":true,"position":10,"action":"pass","quick":true,)"
            R"("direction":"in","ip_version":"ipv4","protocol":"tcp","source":{"kind":"any"},)"
            R"("destination":{"kind":"any"}})");
}

TEST(FirewallModelRecords, PortMatchNullIsAbsentButAnyIsPresent) {
  FirewallRuleV2 rule;
  rule.source_port = PortSpec{"single", 22, 0, 0, ""};
  ASSERT_FALSE(json::unmarshal(R"({"source_port":null})", rule));
  EXPECT_FALSE(rule.source_port);
  EXPECT_EQ(keysOf(json::marshal(rule)).size(), 10u);

  ASSERT_FALSE(json::unmarshal(R"({"source_port":{"kind":"any"}})", rule));
  ASSERT_TRUE(rule.source_port);
  EXPECT_EQ(rule.source_port->kind, "any");
  EXPECT_NE(json::marshal(rule).find(R"("source_port":{"kind":"any"},"destination")"),
            std::string::npos);
}

TEST(FirewallModelRecords, SectionWithoutRoutesAndGroupsOmitsThoseKeys) {
  // Defaults as the store starts from: the always-written lists empty, not null.
  FirewallConfigV2 cfg;
  cfg.rules = json::Slice<FirewallRuleV2>::emptyList();
  cfg.aliases = json::Slice<objects::Alias>::emptyList();
  cfg.schedules = json::Slice<objects::Schedule>::emptyList();
  cfg.gateways = json::Slice<objects::GatewayDef>::emptyList();
  cfg.zones = json::Slice<objects::Zone>::emptyList();
  cfg.services = json::Slice<objects::Service>::emptyList();
  cfg.service_groups = json::Slice<objects::ServiceGroup>::emptyList();
  cfg.nat = json::Slice<objects::NATRule>::emptyList();
  cfg.gateway_groups = json::Slice<objects::GatewayGroup>::emptyList();
  ASSERT_FALSE(json::unmarshal(
      R"({"version":2,"default_policy":{"input":"drop"},"static_routes":[],"dns_security":{}})",
      cfg));
  const std::string text = json::marshal(cfg);
  EXPECT_EQ(keysOf(text),
            (std::vector<std::string>{"version", "default_policy", "rules", "aliases",
                                      "schedules", "gateways", "zones", "services",
                                      "service_groups", "nat", "gateway_groups", "inspection",
                                      "dos", "ips", "threat_intel", "sni_ja3", "ssl_inspect",
                                      "dns_security"}));
  EXPECT_EQ(text.rfind(R"({"version":2,"default_policy":{"input":"drop"},"rules":[],)"
                       R"("aliases":[],"schedules":[],"gateways":[],"zones":[],"services":[],)"
                       R"("service_groups":[],"nat":[],"gateway_groups":[],"inspection":{)",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(R"("dns_security":{}})"), std::string::npos) << text;
  // The store's reader fills the defaults; a bare record writes null lists.
  EXPECT_EQ(json::marshal(FirewallConfigV2{}).rfind(
                R"({"version":0,"default_policy":null,"rules":null,"aliases":null,)", 0),
            0u);
}

TEST(FirewallModelRecords, AliasNamePattern) {
  const std::pair<std::string, bool> cases[] = {
      {"lan", true},
      {"lan_2", true},
      {"a", true},
      {std::string(31, 'a'), true},
      {std::string(32, 'a'), false},
      {"Lan", false},
      {"", false},
      {"2lan", false},
      {"_lan", false},
      {"lan-2", false},
      {"lan\n", false},
      {"lan 2", false},
  };
  for (const auto& [name, ok] : cases) {
    EXPECT_EQ(RE2::PartialMatch(name, objects::aliasNameRegex()), ok) << name;
  }
}

}  // namespace
}  // namespace zyt::firewall
