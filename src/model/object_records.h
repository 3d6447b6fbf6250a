#pragma once
// The named objects of the firewall section that rules refer to.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/endpoint.h"
#include "platform/json.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace zyt::objects {

using re2::RE2;

// Names of aliases, zones, services, service groups, gateways and gateway groups.
const RE2& aliasNameRegex();

inline const std::set<std::string> validAliasTypes = {"host",      "network", "port",
                                                      "url_table", "fqdn",    "geo"};
// The alias types that stand for addresses (all but "port").
inline bool isAddressAliasType(std::string_view type) {
  return type == "host" || type == "network" || type == "url_table" || type == "fqdn" ||
         type == "geo";
}

struct Zone {
  std::string id;
  std::string name;
  std::string description;
  json::Slice<std::string> interfaces;  // null when created without the key
  std::string trust;
  bool builtin = false;

  static constexpr std::string_view jsonName = "Zone";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{
        field("id", &Zone::id),
        field("name", &Zone::name),
        field("description", &Zone::description, kOmitEmpty),
        field("interfaces", &Zone::interfaces),
        field("trust", &Zone::trust),
        field("builtin", &Zone::builtin, kOmitEmpty),
    };
  }
};

struct Alias {
  std::string id;
  std::string name;
  std::string type;
  std::string description;
  json::Slice<std::string> entries;
  bool builtin = false;

  static constexpr std::string_view jsonName = "Alias";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{
        field("id", &Alias::id),
        field("name", &Alias::name),
        field("type", &Alias::type),
        field("description", &Alias::description, kOmitEmpty),
        field("entries", &Alias::entries),
        field("builtin", &Alias::builtin, kOmitEmpty),
    };
  }
};

// The one alias lookup: name → alias; of two aliases with one name the later wins.
using AliasMap = std::map<std::string, Alias>;
AliasMap aliasesMap(const std::vector<Alias>& aliases);

struct Service {
  std::string id;
  std::string name;
  std::string description;
  std::string protocol;
  std::string ports;  // "80", "8080,8443", "5900-5910"
  bool builtin = false;

  static constexpr std::string_view jsonName = "Service";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{
        field("id", &Service::id),
        field("name", &Service::name),
        field("description", &Service::description, kOmitEmpty),
        field("protocol", &Service::protocol),
        field("ports", &Service::ports, kOmitEmpty),
        field("builtin", &Service::builtin, kOmitEmpty),
    };
  }
};

struct ServiceGroup {
  std::string id;
  std::string name;
  std::string description;
  json::Slice<std::string> members;  // service names

  static constexpr std::string_view jsonName = "ServiceGroup";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{
        field("id", &ServiceGroup::id),
        field("name", &ServiceGroup::name),
        field("description", &ServiceGroup::description, kOmitEmpty),
        field("members", &ServiceGroup::members),
    };
  }
};

struct ScheduleWindow {
  json::Slice<int64_t> days;  // 0 Sunday .. 6 Saturday
  std::string start_time;     // "HH:MM"
  std::string end_time;       // before start_time: the window crosses midnight

  static constexpr std::string_view jsonName = "ScheduleWindow";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{
        field("days", &ScheduleWindow::days),
        field("start_time", &ScheduleWindow::start_time),
        field("end_time", &ScheduleWindow::end_time),
    };
  }
};

struct Schedule {
  std::string id;
  std::string name;
  std::string description;
  json::Slice<ScheduleWindow> windows;

  static constexpr std::string_view jsonName = "Schedule";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{
        field("id", &Schedule::id),
        field("name", &Schedule::name),
        field("description", &Schedule::description, kOmitEmpty),
        field("windows", &Schedule::windows),
    };
  }
};

struct RuleGroup {
  std::string id;
  std::string name;
  std::string description;
  int64_t position = 0;

  static constexpr std::string_view jsonName = "RuleGroup";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{
        field("id", &RuleGroup::id),
        field("name", &RuleGroup::name),
        field("description", &RuleGroup::description, kOmitEmpty),
        field("position", &RuleGroup::position),
    };
  }
};

struct NATRule {
  std::string id;
  bool enabled = false;
  int64_t position = 0;
  std::string kind;  // snat, dnat, one_to_one, hairpin
  std::string description;
  std::string interface;
  std::string protocol;
  firewall::Endpoint source;
  firewall::Endpoint destination;
  std::string dest_port;  // written into an nft set as it stands
  std::string translated_address;
  std::string translated_port;
  bool auto_firewall_rule = false;
  std::string auto_rule_id;

  static constexpr std::string_view jsonName = "NATRule";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{
        field("id", &NATRule::id),
        field("enabled", &NATRule::enabled),
        field("position", &NATRule::position),
        field("kind", &NATRule::kind),
        field("description", &NATRule::description, kOmitEmpty),
        field("interface", &NATRule::interface, kOmitEmpty),
        field("protocol", &NATRule::protocol, kOmitEmpty),
        field("source", &NATRule::source),
        field("destination", &NATRule::destination),
        field("dest_port", &NATRule::dest_port, kOmitEmpty),
        field("translated_address", &NATRule::translated_address, kOmitEmpty),
        field("translated_port", &NATRule::translated_port, kOmitEmpty),
        field("auto_firewall_rule", &NATRule::auto_firewall_rule, kOmitEmpty),
        field("auto_rule_id", &NATRule::auto_rule_id, kOmitEmpty),
    };
  }
};

struct GatewayDef {
  std::string id;
  std::string name;
  std::string interface;
  std::string next_hop_ip;
  uint32_t fwmark = 0;   // 0x1000..0x1FFF
  int64_t table_id = 0;  // 1000 + (fwmark - 0x1000)

  static constexpr std::string_view jsonName = "GatewayDef";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{
        field("id", &GatewayDef::id),
        field("name", &GatewayDef::name),
        field("interface", &GatewayDef::interface),
        field("next_hop_ip", &GatewayDef::next_hop_ip),
        field("fwmark", &GatewayDef::fwmark),
        field("table_id", &GatewayDef::table_id),
    };
  }
};

struct GatewayGroup {
  std::string id;
  std::string name;
  std::string description;
  std::string mode;                  // failover, load_balance
  json::Slice<std::string> members;  // gateway names; null when the body had none

  static constexpr std::string_view jsonName = "GatewayGroup";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{
        field("id", &GatewayGroup::id),
        field("name", &GatewayGroup::name),
        field("description", &GatewayGroup::description, kOmitEmpty),
        field("mode", &GatewayGroup::mode),
        field("members", &GatewayGroup::members),
    };
  }
};

struct StaticRoute {
  std::string id;
  bool enabled = false;
  std::string destination;  // network form, "192.168.50.0/24"
  std::string gateway;
  std::string interface;
  std::string description;

  static constexpr std::string_view jsonName = "StaticRoute";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{
        field("id", &StaticRoute::id),
        field("enabled", &StaticRoute::enabled),
        field("destination", &StaticRoute::destination),
        field("gateway", &StaticRoute::gateway),
        field("interface", &StaticRoute::interface, kOmitEmpty),
        field("description", &StaticRoute::description, kOmitEmpty),
    };
  }
};

// Stored and served only; nothing renders from these flags.
struct DNSSecurityConfig {
  bool block_doh = false;
  bool block_dot = false;

  static constexpr std::string_view jsonName = "DNSSecurityConfig";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{
        field("block_doh", &DNSSecurityConfig::block_doh, kOmitEmpty),
        field("block_dot", &DNSSecurityConfig::block_dot, kOmitEmpty),
    };
  }
};

}  // namespace zyt::objects

ZYT_JSON_EXTERN(zyt::objects::Zone);
ZYT_JSON_EXTERN(zyt::objects::Alias);
ZYT_JSON_EXTERN(zyt::objects::Service);
ZYT_JSON_EXTERN(zyt::objects::ServiceGroup);
ZYT_JSON_EXTERN(zyt::objects::ScheduleWindow);
ZYT_JSON_EXTERN(zyt::objects::Schedule);
ZYT_JSON_EXTERN(zyt::objects::RuleGroup);
ZYT_JSON_EXTERN(zyt::objects::NATRule);
ZYT_JSON_EXTERN(zyt::objects::GatewayDef);
ZYT_JSON_EXTERN(zyt::objects::GatewayGroup);
ZYT_JSON_EXTERN(zyt::objects::StaticRoute);
ZYT_JSON_EXTERN(zyt::objects::DNSSecurityConfig);
