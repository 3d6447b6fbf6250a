#include "vpn/vpn_register.h"

#include <sys/stat.h>

#include "model/interface_roles.h"
#include "platform/files.h"
#include "platform/written_files.h"
#include "platform/text.h"
#include "platform/root.h"

namespace zyt::vpn {

namespace {
// The image writes it; the VPN lines are this writer's, the mode stays.
const WrittenFile& kInterfacesConf = declareWrittenFile(appliance::interfacesConfPath, 0644);
}  // namespace

Error vpnRegisterInterfaces(const VPNConfig& cfg) {
  std::vector<std::string> names;
  if (cfg.wireguard.enabled && matchesWhole(wgIfaceRe(), cfg.wireguard.interface))
    names.push_back(cfg.wireguard.interface);
  if (cfg.openvpn.enabled && matchesWhole(ovpnNameRe(), cfg.openvpn.device)) names.push_back(cfg.openvpn.device);

  const std::string path = sysPath(appliance::interfacesConfPath);
  std::string text;
  if (auto err = readFile(path, text)) return err;
  std::vector<std::string> kept;
  for (const auto& line : text::split(text, "\n"))
    if (!line.starts_with("VPN_IF") && !line.starts_with("VPN_NET")) kept.push_back(line);
  std::string out(text::trimRight(text::join(kept, "\n"), "\n"));
  out += '\n';
  if (!names.empty()) {
    out += "VPN_IFS=\"" + text::join(names, " ") + "\"\n";
    out += "VPN_IF=" + names[0] + "\n";
    for (size_t i = 0; i < names.size(); ++i) out += "VPN_IF_" + std::to_string(i) + "=" + names[i] + "\n";
  }
  // Its readers take no lock: they see the old file or the new one, never half.
  struct stat st {};
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : kInterfacesConf.mode;
  return replaceFile(path, out, ReplaceOptions{.mode = mode});
}

}  // namespace zyt::vpn
