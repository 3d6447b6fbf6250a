#include "firewall/objects/iface_roles.h"

#include <set>
#include <string_view>

#include "appliance/interface_roles.h"
#include "platform/config_file.h"
#include "platform/files.h"
#include "platform/gotext.h"
#include "platform/ifname.h"
#include "platform/log.h"
#include "platform/root.h"

namespace zyt::objects {

namespace {

// The role a key gives, or "" for a key that carries none. The key is taken
// exactly as written: "LAN_IFS =" or "export LAN_IFS=" carry no role.
std::string_view roleOfKey(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"WAN", "wan"}, {"LAN", "lan"}, {"DMZ", "dmz"}, {"VPN", "vpn"}};
  if (key.size() < 6) return {};
  for (const auto& [prefix, role] : kPrefixes) {
    if (key.substr(0, 3) != prefix) continue;
    const std::string_view rest = key.substr(3);
    if (rest == "_IFS" || rest == "_IF" || rest.substr(0, 4) == "_IF_") return role;
  }
  return {};
}

}  // namespace

RoleMap ifaceRolesFromInterfacesConf() {
  RoleMap roles;
  std::string text;
  if (readFile(sysPath(appliance::interfacesConfPath), text)) return roles;
  std::set<std::string> refused;  // each logged once per read
  for (const std::string& raw : go::split(text, "\n")) {
    const std::string_view line = go::trimSpace(raw);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view role = roleOfKey(line.substr(0, eq));
    if (role.empty()) continue;
    const std::string_view value = go::trim(go::trimSpace(line.substr(eq + 1)), "\"");
    for (const std::string& name : go::fields(value)) {
      // Interface names end up between double quotes in nft scripts, where
      // nothing can be escaped.
      if (!validIfaceName(name)) {
        if (!refused.insert(name).second) continue;
        logf("{}: ignoring interface {}: not a valid interface name",
             appliance::interfacesConfPath, go::quote(name));
        continue;
      }
      roles[name] = std::string(role);
    }
  }
  return roles;
}

RoleMap effectiveIfaceRoles() {
  RoleMap roles = ifaceRolesFromInterfacesConf();
  for (const auto& [name, cfg] : appliance::readInterfaceRoles()) {
    if (cfg.role.empty() || cfg.role == "unassigned") continue;
    if (!validIfaceName(name)) {
      logf("{}: ignoring the role of interface {}: not a valid interface name",
           config::kConfigPath, go::quote(name));
      continue;
    }
    roles[name] = cfg.role;
  }
  return roles;
}

}  // namespace zyt::objects
