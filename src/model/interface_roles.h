#pragma once
// The roles, labels and descriptions the administrator gave the interfaces,
// kept under the top-level key "interfaces" of the configuration file.
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/error.h"
#include "platform/json.h"

namespace zyt::appliance {

// The appliance image's interface file: KEY=value lines naming the WAN, LAN,
// DMZ and VPN interfaces and the LAN networks.
inline constexpr const char* interfacesConfPath = "/etc/zyt/interfaces.conf";

struct IfaceConfig {
  std::string role;  // "wan", "lan", "dmz", "opt1", "opt2", "unassigned"
  std::string label;
  std::string description;

  static constexpr std::string_view jsonName = "ifaceConfig";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{
        field("role", &IfaceConfig::role),
        field("label", &IfaceConfig::label),
        field("description", &IfaceConfig::description),
    };
  }
};

// Interface name → stored record, as stored (names and roles unchecked). An
// unreadable file, invalid JSON or one entry that does not decode gives an
// empty map, as does an absent or null key. Never fails, never writes.
std::map<std::string, IfaceConfig> readInterfaceRoles();
// Replaces "interfaces" of the configuration file (null for an empty map).
// The caller holds config::writeMutex().
Error writeInterfaceRoles(const std::map<std::string, IfaceConfig>& roles);

}  // namespace zyt::appliance

ZYT_JSON_EXTERN(zyt::appliance::IfaceConfig);
