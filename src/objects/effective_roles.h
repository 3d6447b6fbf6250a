#pragma once
// The interface role map: interface name → role ("wan", "lan", "dmz", "vpn",
// or whatever role the role editor stored). The built-in zones follow it, the
// compiler qualifies untrusted interfaces with it.
#include <map>
#include <string>

#include "model/interfaces_conf.h"

namespace zyt::objects {

using RoleMap = std::map<std::string, std::string>;

// The role lines of the interface file (WAN_IFS, LAN_IF, DMZ_IF_3, VPN_IF_0,
// ...); the last line naming an interface decides. An unreadable file gives
// an empty map. Words that are not valid interface names are logged and left
// out.
RoleMap ifaceRolesFromInterfacesConf();
// The same from a reading of the file; logs its refused names.
RoleMap ifaceRolesFromInterfacesConf(const appliance::InterfacesConf& conf);

// The file's roles overlaid with the role editor's: an entry with a role
// other than "" and "unassigned" replaces or adds the interface's role.
// Built afresh on every call; never fails.
RoleMap effectiveIfaceRoles();
// The same over a reading of the interface file the caller already has.
RoleMap effectiveIfaceRoles(const appliance::InterfacesConf& conf);

}  // namespace zyt::objects
