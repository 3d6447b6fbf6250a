#include "vpn/vpn_restore_check.h"

#include "model/restore_registry.h"
#include "vpn/ovpn_checks.h"
#include "vpn/wireguard.h"
#include "vpn/wg_settings.h"
#include "platform/json_value.h"

namespace zyt::vpn {

Error checkRestoredVPNSection(const json::Value& section) {
  VPNConfig cfg;
  if (Error e = appliance::decodeSectionStrict(section, cfg)) return e;
  if (Error e = ovpnCheckRecord(fillOVPNDefaults(cfg.openvpn))) return wrapError("openvpn", e);
  for (size_t i = 0; i < cfg.openvpn.clients.size(); ++i)
    if (Error e = ovpnCheckClientEmail(cfg.openvpn.clients[i].email)) return errorf("openvpn: client {}: {}", i, e.message());
  // Against a stored section that shares none of its values, so that every
  // rule runs; the port and enabled state stay, since the port's holder on
  // this host is the running tunnel itself, and the host's networks are not
  // consulted, since they hold that tunnel's own network.
  VPNConfig stored;
  stored.openvpn = fillOVPNDefaults(cfg.openvpn);
  stored.wireguard.listen_port = cfg.wireguard.listen_port;
  stored.wireguard.enabled = cfg.wireguard.enabled;
  const WGConfig& wg = cfg.wireguard;
  if (Error e = wgValidateConfig(wg, stored, false)) return wrapError("wireguard", e);
  for (size_t i = 0; i < wg.peers.size(); ++i) {
    std::vector<WGPeer> others;
    for (size_t j = 0; j < wg.peers.size(); ++j) {
      if (j != i) others.push_back(wg.peers[j]);
    }
    if (Error e = wgValidatePeer(wg.peers[i], others, wg.address)) {
      return errorf("wireguard: peer {}: {}", i, e.message());
    }
  }
  return {};
}

void registerVPNRestoreCheck() {
  appliance::registerRestoreSection("vpn", checkRestoredVPNSection);
}

}  // namespace zyt::vpn
