#pragma once
// Which interfaces and networks form the LAN, as the LAN lines of the
// interface file declare them. The administrator's interface roles play no
// part here.
#include <string>
#include <vector>

#include "model/interfaces_conf.h"
#include "platform/netaddr.h"

namespace zyt::appliance {

struct LanIfacesAndNets {
  // Each name once, in the order first met; only valid interface names.
  std::vector<std::string> ifaces;
  // Masked networks in file order, duplicates kept.
  std::vector<net::IPNet> nets;
};

// Reads the interface file afresh; never fails. A file that cannot be read
// gives nothing at all; a readable one without a valid network gives the
// single network 172.30.30.0/24.
LanIfacesAndNets lanInterfacesAndNets();
// The same from a reading of the file; logs its refused LAN names.
LanIfacesAndNets lanInterfacesAndNets(const InterfacesConf& conf);

}  // namespace zyt::appliance
