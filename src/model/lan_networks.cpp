#include "model/lan_networks.h"

#include "model/interface_roles.h"
#include "platform/log.h"
#include "platform/text.h"

namespace zyt::appliance {

LanIfacesAndNets lanInterfacesAndNets(const InterfacesConf& conf) {
  for (const std::string& name : conf.refusedLanIfaces) {
    logf("{}: ignoring LAN interface {}: not a valid interface name", interfacesConfPath,
         text::quote(name));
  }
  if (!conf.readable) return {};
  return {conf.lanIfaces, conf.lanNets};
}

LanIfacesAndNets lanInterfacesAndNets() { return lanInterfacesAndNets(readInterfacesConf()); }

}  // namespace zyt::appliance
