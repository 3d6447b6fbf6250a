#include "objects/effective_roles.h"

#include "model/interface_roles.h"
#include "platform/config_file.h"
#include "platform/text.h"
#include "platform/ifname.h"
#include "platform/log.h"

namespace zyt::objects {

RoleMap ifaceRolesFromInterfacesConf(const appliance::InterfacesConf& conf) {
  for (const std::string& name : conf.refusedRoleIfaces) {
    logf("{}: ignoring interface {}: not a valid interface name", appliance::interfacesConfPath,
         text::quote(name));
  }
  return conf.roles;
}

RoleMap ifaceRolesFromInterfacesConf() {
  return ifaceRolesFromInterfacesConf(appliance::readInterfacesConf());
}

RoleMap effectiveIfaceRoles() { return effectiveIfaceRoles(appliance::readInterfacesConf()); }

RoleMap effectiveIfaceRoles(const appliance::InterfacesConf& conf) {
  RoleMap roles = ifaceRolesFromInterfacesConf(conf);
  for (const auto& [name, cfg] : appliance::readInterfaceRoles()) {
    if (cfg.role.empty() || cfg.role == "unassigned") continue;
    if (!validIfaceName(name)) {
      logf("{}: ignoring the role of interface {}: not a valid interface name",
           config::kConfigPath, text::quote(name));
      continue;
    }
    roles[name] = cfg.role;
  }
  return roles;
}

}  // namespace zyt::objects
