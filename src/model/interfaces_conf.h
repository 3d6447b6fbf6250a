#pragma once
// The one reader of the appliance image's interface file
// (/etc/zyt/interfaces.conf): KEY=value lines naming the WAN, LAN, DMZ and
// VPN interfaces and the LAN networks. The interface roles and the LAN lists
// are two readings of the same lines; each keeps its own rules and its own
// log line for a name that cannot be used.
#include <map>
#include <string>
#include <vector>

#include "platform/netaddr.h"

namespace zyt::appliance {

struct InterfacesConf {
  bool readable = false;  // false: the file could not be read, everything below is empty
  // Role lines (WAN_IFS, LAN_IF, DMZ_IF_3, VPN_IF_0, ...): interface → role;
  // the last line naming an interface decides.
  std::map<std::string, std::string> roles;
  // LAN lines: each name once, in the order first met; LAN_IF and LAN_IF_*
  // name one interface each, LAN_IFS a blank-separated list.
  std::vector<std::string> lanIfaces;
  // LAN_NETWORK and LAN_NET_* lines, masked, duplicates kept; the single
  // network 172.30.30.0/24 when a readable file names none.
  std::vector<net::IPNet> lanNets;
  // Words that are not valid interface names, each once in the order met:
  // as a role line reads them, and as a LAN line reads them.
  std::vector<std::string> refusedRoleIfaces;
  std::vector<std::string> refusedLanIfaces;
};

// Reads the file afresh; never fails and never logs (the callers log the
// refused names of the reading they use).
InterfacesConf readInterfacesConf();

}  // namespace zyt::appliance
