#pragma once
#include <optional>
#include <string>

#include "model/firewall_v2.h"

namespace zyt::firewall {

// One rule of a version-1 section.
struct firewallRule {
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
    return std::tuple{field("id", &firewallRule::id),
                      field("enabled", &firewallRule::enabled),
                      field("chain", &firewallRule::chain),
                      field("in_iface", &firewallRule::in_iface, kOmitEmpty),
                      field("out_iface", &firewallRule::out_iface, kOmitEmpty),
                      field("src_addr", &firewallRule::src_addr, kOmitEmpty),
                      field("src_port", &firewallRule::src_port, kOmitEmpty),
                      field("dst_addr", &firewallRule::dst_addr, kOmitEmpty),
                      field("dst_port", &firewallRule::dst_port, kOmitEmpty),
                      field("protocol", &firewallRule::protocol),
                      field("action", &firewallRule::action),
                      field("log", &firewallRule::log, kOmitEmpty),
                      field("comment", &firewallRule::comment, kOmitEmpty),
                      field("position", &firewallRule::position)};
  }
};

// The conversion steps. A conversion that cannot keep the rule's meaning
// exactly is logged; one that would make nft refuse the rule is not carried.
FirewallRuleV2 migrateOldRule(const firewallRule& rule);
Endpoint migrateAddr(const std::string& text);
std::optional<PortSpec> migratePort(const std::string& text);

}  // namespace zyt::firewall
