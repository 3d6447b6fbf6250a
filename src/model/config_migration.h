#pragma once
#include <optional>
#include <string>

#include "model/firewall_v2.h"

namespace zyt::firewall {

// One rule of a version-1 section.
struct FirewallRule {
  std::string id;
  bool enabled = false;
  std::string chain;
  std::string in_iface;
  std::string out_iface;
  std::string src_addr;
  std::string src_port;
  std::string dst_addr;
  std::string dst_port;
  std::string protocol;
  std::string action;
  bool log = false;
  std::string comment;
  int64_t position = 0;
  static constexpr std::string_view jsonName = "firewallRule";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("id", &FirewallRule::id),
                      field("enabled", &FirewallRule::enabled),
                      field("chain", &FirewallRule::chain),
                      field("in_iface", &FirewallRule::in_iface, kOmitEmpty),
                      field("out_iface", &FirewallRule::out_iface, kOmitEmpty),
                      field("src_addr", &FirewallRule::src_addr, kOmitEmpty),
                      field("src_port", &FirewallRule::src_port, kOmitEmpty),
                      field("dst_addr", &FirewallRule::dst_addr, kOmitEmpty),
                      field("dst_port", &FirewallRule::dst_port, kOmitEmpty),
                      field("protocol", &FirewallRule::protocol),
                      field("action", &FirewallRule::action),
                      field("log", &FirewallRule::log, kOmitEmpty),
                      field("comment", &FirewallRule::comment, kOmitEmpty),
                      field("position", &FirewallRule::position)};
  }
};

// The conversion steps. A conversion that cannot keep the rule's meaning
// exactly is logged; one that would make nft refuse the rule is not carried.
FirewallRuleV2 migrateOldRule(const FirewallRule& rule);
Endpoint migrateAddr(const std::string& text);
std::optional<PortSpec> migratePort(const std::string& text);

}  // namespace zyt::firewall

ZYT_JSON_EXTERN(zyt::firewall::FirewallRule);
