#include "vpn/ovpn_clients.h"

#include <fmt/core.h>

#include <algorithm>

#include "platform/files.h"
#include "vpn/ovpn_ca.h"
#include "vpn/ovpn_crl.h"
#include "vpn/ovpn_pki_store.h"
#include "vpn/ovpn_render.h"
#include "vpn/ovpn_runtime.h"

namespace zyt::vpn {

Error ovpnClampClientValidDays(int64_t requested, int64_t settingsDays, int64_t& out) {
  int64_t days = requested;
  if (days <= 0) days = settingsDays < 1 ? 365 : settingsDays;
  if (days > kOVPNMaxClientDays)
    return errorf("valid_days must be between 1 and {} (about three years) — a client certificate is a "
                  "remote-access credential and {} days outlives the certificate authority itself, so the "
                  "profile would stop working long before its stated expiry",
                  kOVPNMaxClientDays, days);
  out = days;
  return {};
}

std::string ovpnProfileFilename(std::string_view name) {
  std::string s;
  for (size_t i = 0; i < name.size();) {
    const unsigned char ch = static_cast<unsigned char>(name[i]);
    // One character: a lead byte with its continuation bytes, or one stray byte.
    size_t len = 1;
    const size_t want = ch >= 0xF0 ? 4 : ch >= 0xE0 ? 3 : ch >= 0xC0 ? 2 : 1;
    while (len < want && i + len < name.size() && (static_cast<unsigned char>(name[i + len]) & 0xC0) == 0x80) ++len;
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                      ch == '_' || ch == '-';
    s += keep ? static_cast<char>(ch) : '-';
    i += len;
  }
  const size_t b = s.find_first_not_of("-.");
  s = b == std::string::npos ? "" : s.substr(b, s.find_last_not_of("-.") - b + 1);
  if (s.empty()) s = "client";
  return s + ".ovpn";
}

Error ovpnBuildProfile(const OVPNConfig& cfg, const OVPNClient& client, std::string& out) {
  std::string ca, cert, key, staticKey;
  if (auto err = readFile(ovpnCACertPath(), ca)) return wrapError("the CA certificate is missing", err);
  if (auto err = ovpnReadClientMaterial(client.id, cert, key)) return err;
  if (cfg.tls_mode != "none") {
    if (auto err = readFile(ovpnTLSCryptPath(), staticKey)) return wrapError("the tls-crypt key is missing", err);
  }
  out = renderOVPNClientProfile(ca, cert, key, staticKey, cfg, client);
  return {};
}

OVPNKillOutcome ovpnTryKill(std::string_view name, const OVPNConfig& cfg) {
  if (!cfg.enabled) return {};
  if (auto err = ovpnKillClient(cfg.instance, name)) return {false, err.message()};
  return {true, ""};
}

OVPNDeleteResult ovpnDeleteClient(const json::Slice<OVPNClient>& clients, std::string_view id,
                                  const OVPNDeleteOps& ops) {
  OVPNDeleteResult r;
  r.clients = clients;
  size_t at = clients.size();
  for (size_t i = 0; i < clients.size() && !id.empty(); ++i)
    if (clients[i].id == id) {
      at = i;
      break;
    }
  if (at == clients.size()) {
    r.failure = FailureKind::NotFound;
    r.error = "client not found";
    return r;
  }
  const OVPNClient& cl = clients[at];
  // A client already revoked whose certificate a replaced authority took
  // with it: there is nothing left to revoke, and it verifies against nothing.
  const bool orphaned = cl.revoked && !ops.issued(cl.id);
  if (!orphaned) {
    std::string serial;
    if (auto err = ops.revoke(cl.id, serial)) {
      r.failure = FailureKind::Internal;
      r.revokeError = err.message();
      r.error = fmt::format(
          "the certificate could NOT be revoked ({}), so it has not been deleted. Deleting it now would leave a "
          "working certificate in the wild with no record of it, and the firewall could never revoke it again. "
          "Fix the certificate ledger ({}) or free disk space, then try again.",
          err.message(), ovpnIndexPath());
      return r;
    }
  }
  r.kill = ops.disconnect(cl.name);
  ops.deleteFiles(cl.id);
  r.deleted = cl.id;
  r.clients.erase(r.clients.begin() + static_cast<std::ptrdiff_t>(at));
  return r;
}

OVPNDeleteOps ovpnDeleteOpsFor(const OVPNConfig& cfg) {
  OVPNDeleteOps ops;
  ops.revoke = [](std::string_view id, std::string& serial) { return ovpnRevokeClient(id, serial); };
  ops.deleteFiles = [](std::string_view id) { ovpnDeleteClientFiles(id); };
  ops.disconnect = [cfg](std::string_view name) { return ovpnTryKill(name, cfg); };
  ops.issued = [](std::string_view id) {
    OVPNIndex idx;
    // An index that cannot be read may hold it: let the revocation say why.
    if (ovpnReadIndex(idx)) return true;
    for (const auto& e : idx.entries)
      if (e.kind == "client" && e.client_id == id) return true;
    return false;
  };
  return ops;
}

}  // namespace zyt::vpn
