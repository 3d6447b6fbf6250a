#pragma once
// The firewall policy as stored under "firewall" in the configuration file and
// exchanged by the rules API.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/endpoint.h"
#include "model/object_records.h"
#include "model/dos_config.h"
#include "model/inspection_config.h"
#include "model/ips_engine_config.h"
#include "model/sni_ja3_config.h"
#include "model/ssl_inspect_config.h"
#include "model/threat_intel_config.h"
#include "platform/json.h"

namespace zyt::firewall {

// Values a stored rule may carry; the rules API offers the web interface a
// shorter list (without "web_server_protect" and "mac").
inline const std::set<std::string> validActionsV2 = {"pass", "block", "reject",
                                                     "web_server_protect"};
inline const std::set<std::string> validDirection = {"in", "out", "both"};
inline const std::set<std::string> validIPVersion = {"ipv4", "ipv6", "both"};
inline const std::set<std::string> validProtoV2 = {
    "any", "tcp", "udp", "tcp/udp", "icmp", "icmpv6", "esp", "ah", "gre", "sctp", "igmp", "ospf"};
inline const std::set<std::string> validEndpointKind = {
    "any",  "this_firewall", "iface_address", "iface_network", "loopback",
    "host", "network",       "alias",         "mac"};
inline const std::set<std::string> validPortKind = {"any", "single", "range", "alias"};

struct FirewallRuleV2 {
  std::string id;
  bool enabled = false;
  int64_t position = 0;
  std::vector<std::string> categories;
  std::string action;
  bool quick = false;
  bool log = false;
  std::string direction;
  std::string ip_version;
  std::string protocol;
  std::vector<std::string> source_zones;
  std::vector<std::string> destination_zones;
  std::vector<std::string> interfaces;
  bool invert_interface = false;
  std::string view_iface;
  Endpoint source;
  bool invert_source = false;
  std::optional<PortSpec> source_port;  // absent: no port match
  Endpoint destination;
  bool invert_destination = false;
  std::optional<PortSpec> destination_port;
  std::string service;
  std::string service_group;
  std::vector<std::string> tcp_flags;
  std::vector<std::string> icmp_types;
  std::string state_type;
  std::vector<std::string> state_match;
  std::string dscp;
  std::string set_dscp;
  int64_t max_states = 0;
  int64_t max_src_conn = 0;
  int64_t max_src_conn_rate = 0;
  int64_t max_established = 0;
  std::string set_priority;
  std::string set_tag;
  std::string match_tag;
  std::string source_os;
  int64_t state_timeout = 0;
  bool inspect_ips = false;
  bool inspect_app_control = false;
  bool inspect_web_filter = false;
  bool inspect_dns_filter = false;
  bool inspect_file_filter = false;
  bool inspect_av = false;
  bool inspect_dlp = false;
  bool inspect_ssl = false;
  std::string traffic_shaper_in;
  std::string traffic_shaper_out;
  std::vector<std::string> user_groups;
  std::string gateway;
  std::string reply_to;
  std::string schedule;  // a schedule id, not a name
  std::string description;
  std::string group;
  std::optional<Endpoint> exclude_source;
  std::optional<Endpoint> exclude_destination;

  static constexpr std::string_view jsonName = "FirewallRuleV2";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    using R = FirewallRuleV2;
    return json::Fields{
        field("id", &R::id),
        field("enabled", &R::enabled),
        field("position", &R::position),
        field("categories", &R::categories, kOmitEmpty),
        field("action", &R::action),
        field("quick", &R::quick),
        field("log", &R::log, kOmitEmpty),
        field("direction", &R::direction),
        field("ip_version", &R::ip_version),
        field("protocol", &R::protocol),
        field("source_zones", &R::source_zones, kOmitEmpty),
        field("destination_zones", &R::destination_zones, kOmitEmpty),
        field("interfaces", &R::interfaces, kOmitEmpty),
        field("invert_interface", &R::invert_interface, kOmitEmpty),
        field("view_iface", &R::view_iface, kOmitEmpty),
        field("source", &R::source),
        field("invert_source", &R::invert_source, kOmitEmpty),
        field("source_port", &R::source_port, kOmitEmpty),
        field("destination", &R::destination),
        field("invert_destination", &R::invert_destination, kOmitEmpty),
        field("destination_port", &R::destination_port, kOmitEmpty),
        field("service", &R::service, kOmitEmpty),
        field("service_group", &R::service_group, kOmitEmpty),
        field("tcp_flags", &R::tcp_flags, kOmitEmpty),
        field("icmp_types", &R::icmp_types, kOmitEmpty),
        field("state_type", &R::state_type, kOmitEmpty),
        field("state_match", &R::state_match, kOmitEmpty),
        field("dscp", &R::dscp, kOmitEmpty),
        field("set_dscp", &R::set_dscp, kOmitEmpty),
        field("max_states", &R::max_states, kOmitEmpty),
        field("max_src_conn", &R::max_src_conn, kOmitEmpty),
        field("max_src_conn_rate", &R::max_src_conn_rate, kOmitEmpty),
        field("max_established", &R::max_established, kOmitEmpty),
        field("set_priority", &R::set_priority, kOmitEmpty),
        field("set_tag", &R::set_tag, kOmitEmpty),
        field("match_tag", &R::match_tag, kOmitEmpty),
        field("source_os", &R::source_os, kOmitEmpty),
        field("state_timeout", &R::state_timeout, kOmitEmpty),
        field("inspect_ips", &R::inspect_ips, kOmitEmpty),
        field("inspect_app_control", &R::inspect_app_control, kOmitEmpty),
        field("inspect_web_filter", &R::inspect_web_filter, kOmitEmpty),
        field("inspect_dns_filter", &R::inspect_dns_filter, kOmitEmpty),
        field("inspect_file_filter", &R::inspect_file_filter, kOmitEmpty),
        field("inspect_av", &R::inspect_av, kOmitEmpty),
        field("inspect_dlp", &R::inspect_dlp, kOmitEmpty),
        field("inspect_ssl", &R::inspect_ssl, kOmitEmpty),
        field("traffic_shaper_in", &R::traffic_shaper_in, kOmitEmpty),
        field("traffic_shaper_out", &R::traffic_shaper_out, kOmitEmpty),
        field("user_groups", &R::user_groups, kOmitEmpty),
        field("gateway", &R::gateway, kOmitEmpty),
        field("reply_to", &R::reply_to, kOmitEmpty),
        field("schedule", &R::schedule, kOmitEmpty),
        field("description", &R::description, kOmitEmpty),
        field("group", &R::group, kOmitEmpty),
        field("exclude_source", &R::exclude_source, kOmitEmpty),
        field("exclude_destination", &R::exclude_destination, kOmitEmpty),
    };
  }
};

// The ids of the rules, enabled or not, for which `pred` holds, in rule order.
template <class Pred>
std::vector<std::string> ruleIdsWhere(const std::vector<FirewallRuleV2>& rules, Pred pred) {
  std::vector<std::string> ids;
  for (const FirewallRuleV2& r : rules) {
    if (pred(r)) ids.push_back(r.id);
  }
  return ids;
}

// Action "block" or "reject": the rule denies what it matches.
inline bool ruleIsDeny(const FirewallRuleV2& rule) {
  const std::string_view a = rule.action;
  return a == "block" || a == "reject";
}

struct FirewallConfigV2 {
  int64_t version = 0;  // 2 whenever written
  json::Map<std::string> default_policy;  // "input", "forward", "output" → "accept" | "drop"
  json::Slice<FirewallRuleV2> rules;
  json::Slice<objects::Alias> aliases;
  json::Slice<objects::Schedule> schedules;
  json::Slice<objects::GatewayDef> gateways;
  json::Slice<objects::StaticRoute> static_routes;
  json::Slice<objects::Zone> zones;
  json::Slice<objects::Service> services;
  json::Slice<objects::ServiceGroup> service_groups;
  json::Slice<objects::NATRule> nat;
  json::Slice<objects::GatewayGroup> gateway_groups;
  json::Slice<objects::RuleGroup> rule_groups;
  inspection::InspectionConfig inspection;
  inspection::DosConfig dos;
  inspection::IPSEngineConfig ips;
  inspection::ThreatIntelConfig threat_intel;
  inspection::SniJa3Config sni_ja3;
  inspection::SSLInspectConfig ssl_inspect;
  objects::DNSSecurityConfig dns_security;

  static constexpr std::string_view jsonName = "FirewallConfigV2";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    using C = FirewallConfigV2;
    return json::Fields{
        field("version", &C::version),
        field("default_policy", &C::default_policy),
        field("rules", &C::rules),
        field("aliases", &C::aliases),
        field("schedules", &C::schedules),
        field("gateways", &C::gateways),
        field("static_routes", &C::static_routes, kOmitEmpty),
        field("zones", &C::zones),
        field("services", &C::services),
        field("service_groups", &C::service_groups),
        field("nat", &C::nat),
        field("gateway_groups", &C::gateway_groups),
        field("rule_groups", &C::rule_groups, kOmitEmpty),
        field("inspection", &C::inspection),
        field("dos", &C::dos),
        field("ips", &C::ips),
        field("threat_intel", &C::threat_intel),
        field("sni_ja3", &C::sni_ja3),
        field("ssl_inspect", &C::ssl_inspect),
        field("dns_security", &C::dns_security),
    };
  }
};

}  // namespace zyt::firewall

ZYT_JSON_EXTERN(zyt::firewall::FirewallRuleV2);
ZYT_JSON_EXTERN(zyt::firewall::FirewallConfigV2);
