#include "appliance/lan_networks.h"

#include <set>
#include <string_view>

#include "appliance/interface_roles.h"
#include "platform/files.h"
#include "platform/ifname.h"
#include "platform/log.h"
#include "platform/root.h"

namespace zyt::appliance {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

LanIfacesAndNets lanInterfacesAndNets() {
  LanIfacesAndNets out;
  std::string text;
  if (readFile(sysPath(interfacesConfPath), text)) return out;

  std::set<std::string> seen;
  std::set<std::string> refused;
  auto addIface = [&](const std::string& name) {
    // The names end up between double quotes in nft scripts, where nothing
    // can be escaped.
    if (!validIfaceName(name)) {
      if (refused.insert(name).second) {
        logf("{}: ignoring LAN interface {}: not a valid interface name", interfacesConfPath,
             go::quote(name));
      }
      return;
    }
    if (seen.insert(name).second) out.ifaces.push_back(name);
  };

  for (const std::string& raw : go::split(text, "\n")) {
    const std::string_view line = go::trimSpace(raw);
    std::string_view value;
    if (const size_t eq = line.find('='); eq != std::string_view::npos) {
      value = go::trim(go::trimSpace(line.substr(eq + 1)), "\"");
    }
    if (startsWith(line, "LAN_IFS=")) {
      for (const std::string& name : go::fields(value)) addIface(name);
    } else if (startsWith(line, "LAN_IF=") || startsWith(line, "LAN_IF_")) {
      if (!value.empty()) addIface(std::string(value));
    } else if (startsWith(line, "LAN_NETWORK=") || startsWith(line, "LAN_NET_")) {
      go::CIDR cidr;
      if (!go::parseCIDR(value, cidr)) out.nets.push_back(cidr.net);
    }
  }
  if (out.nets.empty()) {
    go::CIDR fallback;
    go::parseCIDR("172.30.30.0/24", fallback);
    out.nets.push_back(fallback.net);
  }
  return out;
}

}  // namespace zyt::appliance
