#include "model/interfaces_conf.h"

#include <set>
#include <string_view>
#include <utility>

#include "model/interface_roles.h"
#include "platform/files.h"
#include "platform/ifname.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/netaddr.h"

namespace zyt::appliance {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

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

// Names end up between double quotes in nft scripts, where nothing can be
// escaped: a name that is not valid is refused, and noted once.
bool usable(const std::string& name, std::set<std::string>& seen, std::vector<std::string>& out) {
  if (validIfaceName(name)) return true;
  if (seen.insert(name).second) out.push_back(name);
  return false;
}

}  // namespace

InterfacesConf readInterfacesConf() {
  InterfacesConf c;
  std::string text;
  if (readFile(sysPath(interfacesConfPath), text)) return c;
  c.readable = true;

  std::set<std::string> roleRefused;
  std::set<std::string> lanRefused;
  std::set<std::string> lanSeen;
  auto addLan = [&](const std::string& name) {
    if (!usable(name, lanRefused, c.refusedLanIfaces)) return;
    if (lanSeen.insert(name).second) c.lanIfaces.push_back(name);
  };

  for (const std::string& raw : text::split(text, "\n")) {
    const std::string_view line = text::trimSpace(raw);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view value = text::trim(text::trimSpace(line.substr(eq + 1)), "\"");

    if (const std::string_view role = roleOfKey(line.substr(0, eq)); !role.empty()) {
      for (const std::string& name : text::fields(value)) {
        if (usable(name, roleRefused, c.refusedRoleIfaces)) c.roles[name] = std::string(role);
      }
    }

    if (startsWith(line, "LAN_IFS=")) {
      for (const std::string& name : text::fields(value)) addLan(name);
    } else if (startsWith(line, "LAN_IF=") || startsWith(line, "LAN_IF_")) {
      if (!value.empty()) addLan(std::string(value));
    } else if (startsWith(line, "LAN_NETWORK=") || startsWith(line, "LAN_NET_")) {
      net::CIDR cidr;
      if (!net::parseCIDR(value, cidr)) c.lanNets.push_back(cidr.net);
    }
  }
  if (c.lanNets.empty()) {
    net::CIDR fallback;
    (void)net::parseCIDR("172.30.30.0/24", fallback);
    c.lanNets.push_back(fallback.net);
  }
  return c;
}

}  // namespace zyt::appliance
