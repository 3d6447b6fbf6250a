#include "vpn/api/ovpn_settings_api.h"

#include <fmt/core.h>

#include <algorithm>
#include <mutex>

#include "model/config_store.h"
#include "firewall/quiet_reapply.h"
#include "platform/files.h"
#include "platform/host_tools.h"
#include "vpn/ovpn_apply.h"
#include "vpn/ovpn_ca.h"
#include "vpn/ovpn_crl.h"
#include "vpn/ovpn_pki_store.h"
#include "vpn/ovpn_runtime.h"
#include "vpn/vpn_host.h"
#include "vpn/wireguard.h"
#include "vpn/vpn_firewall_rules.h"
#include "platform/text.h"

namespace zyt::vpn {

OVPNConfig ovpnSanitise(const OVPNConfig& cfg) {
  OVPNConfig out = cfg;
  out.clients.markNonNil();
  return out;
}

namespace {

constexpr std::string_view kCompressionWarning =
    "compression is enabled. VORACLE (2018) makes TLS traffic inside a compressed VPN partially recoverable by "
    "an attacker who can observe it; leave it off unless a specific client requires it.";

// The members of the configuration view, without its closing brace.
void writeConfigView(json::Writer& w, const OVPNConfig& cfg) {
  w.key("config");
  json::encodeTo(w, ovpnSanitise(cfg));
  w.key("installed");
  w.boolean(commandExists("openvpn"));
  w.key("has_ca");
  w.boolean(ovpnCAExists());
  w.key("has_server_cert");
  w.boolean(ovpnServerCertExists());
  w.key("has_tls_key");
  w.boolean(ovpnTLSKeyExists());
  w.key("service");
  json::encodeTo(w, ovpnServiceState(cfg.instance));
  w.key("reserved_ports");
  w.beginArray();
  for (const auto& [port, holder] : ovpnReservedPorts()) {
    w.beginObject();
    w.key("port");
    w.integer(port);
    w.key("used_by");
    w.string(holder);
    w.endObject();
  }
  w.endArray();
  w.key("supported_ciphers");
  w.beginArray();
  for (const char* c : {"AES-256-GCM", "AES-128-GCM", "CHACHA20-POLY1305", "AES-256-CBC", "AES-128-CBC"}) w.string(c);
  w.endArray();
}

api::Result getConfig() {
  VPNConfig section;
  if (auto failure = api::readForPage(readVPNConfigForUpdate, section)) return *failure;
  std::string out;
  json::Writer w(out);
  w.beginObject();
  writeConfigView(w, section.openvpn);
  w.endObject();
  return api::Reply::jsonText(200, std::move(out));
}

api::Result putConfig(const api::Request& req) {
  VPNConfig section;
  if (auto err = readVPNConfigForUpdate(section)) return api::internal(err.message());
  const OVPNConfig prev = section.openvpn;
  OVPNConfig next;
  if (!req.tryDecodeObject(next)) return api::invalid("invalid body");
  next.ca = prev.ca;
  next.server_cert = prev.server_cert;
  next.tls_key_created = prev.tls_key_created;
  next.clients = prev.clients;
  next = fillOVPNDefaults(next);
  if (auto err = ovpnValidateConfig(next, section)) return api::invalid(err.message());
  if (next.enabled) {
    if (!ovpnCAExists() || !ovpnServerCertExists())
      return api::invalid("generate the certificate authority first — a server with no certificates cannot "
                          "accept a single client");
    if (next.tls_mode != "none" && !ovpnTLSKeyExists())
      return api::invalid("the tls-crypt key is missing — regenerate the PKI, or set tls_mode to \"none\"");
  }
  // The old instance goes before the save, and tearing down runs programs:
  // outside the update cycle, which wgLock keeps from seeing another writer.
  if (!prev.instance.empty() && prev.instance != next.instance) ovpnTearDown(prev.instance);
  const bool wasEnabled = prev.enabled;
  const auto saved = vpnSection().update([&](VPNConfig& s) {
    s.openvpn = next;
    return config::write();
  });
  if (auto f = api::updateFailure(saved)) return *f;
  section = saved.written;
  const OVPNApplyResult applied = applyOpenVPN(next);

  const auto fw = firewall::readFirewallConfigV2();
  const std::string restored = vpnRestoredRuleWarning(wasEnabled, vpnRecreatedRuleIDs(fw.rules, section));
  const VPNRulesResult rules = ensureVPNFirewallRules(section);
  firewall::reapplyFirewallQuiet();

  std::vector<std::string> warnings;
  if (next.compression) warnings.emplace_back(kCompressionWarning);
  if (!restored.empty()) warnings.push_back(restored);

  std::string out;
  json::Writer w(out);
  w.beginObject();
  writeConfigView(w, next);
  w.key("applied");
  json::encodeTo(w, applied);
  w.key("firewall");
  w.beginObject();
  w.key("rules_changed");
  w.boolean(rules.changed);
  if (rules.error) {
    w.key("error");
    w.string(rules.error.message());
  }
  w.endObject();
  if (!warnings.empty()) {
    w.key("warning");
    w.string(text::join(warnings, " "));
  }
  w.endObject();
  return api::Reply::jsonText(200, std::move(out));
}

api::Result getPKI() {
  VPNConfig section;
  if (auto failure = api::readForPage(readVPNConfigForUpdate, section)) return *failure;
  const OVPNConfig& c = section.openvpn;
  const bool hasCA = ovpnCAExists();
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("has_ca");
  w.boolean(hasCA);
  w.key("has_server_cert");
  w.boolean(ovpnServerCertExists());
  w.key("has_tls_key");
  w.boolean(ovpnTLSKeyExists());
  w.key("ca");
  if (OVPNCA disk; ovpnCAMetaFromDisk(disk)) {
    json::encodeTo(w, disk);
  } else if (hasCA) {
    json::encodeTo(w, c.ca);
  } else {
    // The settings may describe an authority whose key material stayed on
    // another appliance (a restore brings none): there is none here.
    json::encodeTo(w, OVPNCA{});
  }
  w.key("server_cert");
  json::encodeTo(w, c.server_cert);
  if (OVPNCRLInfo crl; !ovpnCRLInfo(crl)) {
    w.key("crl");
    json::encodeTo(w, crl);
  }
  if (!hasCA && c.ca.created) {
    w.key("health_error");
    w.string("the settings name a certificate authority that is not on this appliance (OpenVPN key "
             "material is not restored from a backup): create it again and re-issue every client");
  }
  if (hasCA) {
    if (auto err = ovpnPKIHealth()) {
      w.key("health_error");
      w.string(err.message());
    }
  }
  w.endObject();
  return api::Reply::jsonText(200, std::move(out));
}

api::Result postPKI(const api::Request& req) {
  VPNConfig section;
  if (auto err = readVPNConfigForUpdate(section)) return api::internal(err.message());
  OVPNPKIRequest body;
  if (!req.tryDecodeObject(body)) return api::invalid("invalid body");
  const OVPNConfig& cfg = section.openvpn;
  if (body.server_valid_days == 0) body.server_valid_days = cfg.server_valid_days;
  if (body.endpoint.empty()) body.endpoint = cfg.endpoint;
  OVPNPKIResult res;
  if (auto err = ovpnGeneratePKI(body, res)) {
    if (err.message() == errOVPNCAExists)
      return api::conflict(err.message() + " Send confirm_replace=true to proceed.");
    return api::internal(err.message());
  }
  const std::string now = ovpnTimeText(host().ovpnNow() / 1'000'000'000LL);
  // Generating keys takes a while and writes the key files: before the cycle.
  const auto saved = vpnSection().update([&](VPNConfig& s) {
    OVPNConfig& c = s.openvpn;
    c.ca = res.ca;
    c.server_cert = res.serverCert;
    c.tls_key_created = res.tlsKeyCreated;
    for (auto& cl : c.clients) {
      if (std::find(res.invalidatedClients.begin(), res.invalidatedClients.end(), cl.id) ==
          res.invalidatedClients.end())
        continue;
      cl.revoked = true;
      cl.enabled = false;
      if (cl.revoked_at.empty()) cl.revoked_at = now;
    }
    return config::write();
  });
  if (auto f = api::updateFailure(saved)) return *f;
  if (const OVPNConfig& c = saved.written.openvpn; c.enabled) (void)applyOpenVPN(c);

  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("ca");
  json::encodeTo(w, res.ca);
  w.key("server_cert");
  json::encodeTo(w, res.serverCert);
  w.key("tls_key_created");
  w.boolean(res.tlsKeyCreated);
  w.key("invalidated_clients");
  if (res.invalidatedClients.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& id : res.invalidatedClients) w.string(id);
    w.endArray();
  }
  w.key("warning");
  w.string(res.warning);
  w.endObject();
  return api::Reply::jsonText(200, std::move(out));
}

}  // namespace

api::Result handleOpenVPNConfigGet(const api::Request&) {
  std::lock_guard lock(wgLock());
  return getConfig();
}

api::Result handleOpenVPNConfigPut(const api::Request& req) {
  std::lock_guard lock(wgLock());
  return putConfig(req);
}

api::Result handleOpenVPNPKIGet(const api::Request&) {
  std::lock_guard lock(wgLock());
  return getPKI();
}

api::Result handleOpenVPNPKIPost(const api::Request& req) {
  std::lock_guard lock(wgLock());
  return postPKI(req);
}

api::Result handleOpenVPNDownloadCA(const api::Request&) {
  std::string pem;
  if (readFile(ovpnCACertPath(), pem)) return api::notFound(std::string(errOVPNNoCA));
  auto reply = api::Reply::bytes(200, std::move(pem), "application/x-pem-file");
  reply.header("Content-Disposition", "attachment; filename=\"zyt-openvpn-ca.crt\"");
  reply.header("Cache-Control", "no-store");
  return reply;
}

}  // namespace zyt::vpn
