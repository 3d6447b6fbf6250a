#include "vpn/vpn_restore_check.h"

#include <mutex>
#include <set>

#include "model/restore_registry.h"
#include "vpn/ovpn_apply.h"
#include "vpn/ovpn_crl.h"
#include "vpn/ovpn_render.h"
#include "vpn/ovpn_pki_store.h"
#include "vpn/vpn_host.h"
#include "vpn/wg_apply.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/text.h"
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

Error bringVPNInStepWithRestore() {
  std::lock_guard lk(wgLock());
  const VPNConfig cfg = readVPNConfig();
  Error first;
  const auto keep = [&first](std::string_view what, Error e) {
    if (e && !first) first = what.empty() ? std::move(e) : wrapError(what, e);
  };
  // The WireGuard server file holds the restored peers and nothing else.
  const WGConfig& wg = cfg.wireguard;
  if (matchesWhole(wgIfaceRe(), wg.interface)) {
    const std::string path = wgConfPathFor(wg.interface);
    if (!wg.enabled || wg.private_key.empty()) {
      if (fileExists(path)) keep("", removeFile(path));
    } else {
      std::string text;
      Error e = renderWGConf(wg, text);
      if (!e) e = mkdirAll(sysPath(wgConfDir), 0700);
      if (!e) e = replaceFile(path, text, ReplaceOptions{.mode = 0600});
      keep("wireguard", std::move(e));
    }
  }
  // The OpenVPN server's file and per-client files likewise; the server
  // file only where the material it names is there.
  const OVPNConfig ovpn = fillOVPNDefaults(cfg.openvpn);
  keep("openvpn client files", ovpnWriteCCDFiles(ovpn));
  const std::string conf = ovpnConfPathFor(ovpn.instance);
  if (ovpn.enabled && !ovpnPKIHealth()) {
    Error e = mkdirAll(ovpnConfDir(), 0755);
    if (!e) e = ovpnWriteConfFile(conf, renderOVPNServerConf(ovpn));
    keep("openvpn", std::move(e));
  } else if (fileExists(conf)) {
    keep("", removeFile(conf));
  }
  // Certificates issued to clients the restored list does not hold are
  // revoked: their holders would still pass the authority.
  OVPNIndex idx;
  if (Error e = ovpnReadIndex(idx)) return wrapError("openvpn index", e);
  std::set<std::string> listed;
  for (const OVPNClient& c : cfg.openvpn.clients) {
    if (!c.revoked) listed.insert(c.id);
  }
  std::set<std::string> unlisted;
  for (const OVPNIndexEntry& e : idx.entries) {
    if (e.kind == "client" && !e.revoked && listed.count(e.client_id) == 0) unlisted.insert(e.client_id);
  }
  for (const std::string& id : unlisted) {
    std::string serial;
    if (Error e = ovpnRevokeClient(id, serial)) {
      keep("openvpn: revoking client " + text::quote(id), std::move(e));
    }
  }
  return first;
}

void registerVPNRestoreCheck() {
  appliance::registerRestoreSection("vpn", checkRestoredVPNSection);
  appliance::registerRestoreFollowUp("vpn", bringVPNInStepWithRestore);
}

}  // namespace zyt::vpn
