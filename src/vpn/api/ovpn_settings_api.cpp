#include "vpn/api/ovpn_settings_api.h"

#include <fmt/core.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "model/config_store.h"
#include "core/router.h"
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
#include "vpn/api/vpn_rules_view.h"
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

struct ReservedPort {
  int64_t port = 0;
  std::string used_by;

  static constexpr std::string_view jsonName = "ovpnReservedPort";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("port", &ReservedPort::port),
                      json::field("used_by", &ReservedPort::used_by)};
  }
};

// The settings page: the stored settings and what the appliance holds for them.
struct ConfigView {
  OVPNConfig config;
  bool installed = false;
  bool has_ca = false;
  bool has_server_cert = false;
  bool has_tls_key = false;
  OVPNServiceState service;
  std::vector<ReservedPort> reserved_ports;
  std::vector<std::string> supported_ciphers;

  static ConfigView of(const OVPNConfig& cfg) {
    ConfigView v{.config = ovpnSanitise(cfg),
                 .installed = commandExists("openvpn"),
                 .has_ca = ovpnCAExists(),
                 .has_server_cert = ovpnServerCertExists(),
                 .has_tls_key = ovpnTLSKeyExists(),
                 .service = ovpnServiceState(cfg.instance),
                 .supported_ciphers = {"AES-256-GCM", "AES-128-GCM", "CHACHA20-POLY1305", "AES-256-CBC",
                                       "AES-128-CBC"}};
    for (const auto& [port, holder] : ovpnReservedPorts()) v.reserved_ports.push_back({port, holder});
    return v;
  }

  static constexpr std::string_view jsonName = "ovpnConfigView";
  static constexpr auto jsonFields() {
    using json::field;
    using R = ConfigView;
    return json::Fields{field("config", &R::config),
                      field("installed", &R::installed),
                      field("has_ca", &R::has_ca),
                      field("has_server_cert", &R::has_server_cert),
                      field("has_tls_key", &R::has_tls_key),
                      field("service", &R::service),
                      field("reserved_ports", &R::reserved_ports),
                      field("supported_ciphers", &R::supported_ciphers)};
  }
};

// A save answers with the page as saved and what the save set going.
struct SavedReply : ConfigView {
  OVPNApplyResult applied;
  VPNRulesView firewall;
  std::string warning;

  static constexpr std::string_view jsonName = "ovpnConfigSaved";
  static constexpr auto jsonFields() {
    using json::field;
    using R = SavedReply;
    return ConfigView::jsonFields().apply([](auto... view) {
      return json::Fields{view..., field("applied", &R::applied), field("firewall", &R::firewall),
                          field("warning", &R::warning, json::kOmitEmpty)};
    });
  }
};

struct PKIView {
  bool has_ca = false;
  bool has_server_cert = false;
  bool has_tls_key = false;
  OVPNCA ca;
  OVPNServerCert server_cert;
  std::optional<OVPNCRLInfo> crl;
  std::optional<std::string> health_error;

  static constexpr std::string_view jsonName = "ovpnPKIView";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    using R = PKIView;
    return json::Fields{field("has_ca", &R::has_ca),
                      field("has_server_cert", &R::has_server_cert),
                      field("has_tls_key", &R::has_tls_key),
                      field("ca", &R::ca),
                      field("server_cert", &R::server_cert),
                      field("crl", &R::crl, kOmitEmpty),
                      field("health_error", &R::health_error, kOmitEmpty)};
  }
};

struct PKIMadeReply {
  OVPNCA ca;
  OVPNServerCert server_cert;
  bool tls_key_created = false;
  json::Slice<std::string> invalidated_clients;  // null when none
  std::string warning;
  json::Slice<StepFailure> warnings;  // what the server's apply failed at

  static constexpr std::string_view jsonName = "ovpnPKIMade";
  static constexpr auto jsonFields() {
    using json::field;
    using R = PKIMadeReply;
    return json::Fields{field("ca", &R::ca),
                      field("server_cert", &R::server_cert),
                      field("tls_key_created", &R::tls_key_created),
                      field("invalidated_clients", &R::invalidated_clients),
                      field("warning", &R::warning),
                      field("warnings", &R::warnings, json::kOmitEmpty)};
  }
};

api::Result getConfig() {
  VPNConfig section;
  if (auto failure = api::readForPage(readVPNConfigForUpdate, section)) return *failure;
  return api::Reply::json(200, ConfigView::of(section.openvpn));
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
  Steps oldInstance;
  if (!prev.instance.empty() && prev.instance != next.instance) {
    if (Error err = ovpnTearDown(prev.instance, oldInstance)) (void)oldInstance.check("old instance", err);
  }
  const bool wasEnabled = prev.enabled;
  const auto saved = vpnSection().update([&](VPNConfig& s) {
    s.openvpn = next;
    return config::write();
  });
  if (auto f = api::updateFailure(saved)) return *f;
  section = saved.written;
  OVPNApplyResult applied = applyOpenVPN(next);
  // The old instance's tear-down is part of what this save did.
  oldInstance.prependTo(applied.warnings);

  const auto fw = firewall::readFirewallConfigV2();
  const std::string restored = vpnRestoredRuleWarning(wasEnabled, vpnRecreatedRuleIDs(fw.rules, section));
  const VPNRulesResult rules = ensureVPNFirewallRules(section);
  std::vector<std::string> warnings;
  if (next.compression) warnings.emplace_back(kCompressionWarning);
  if (!restored.empty()) warnings.push_back(restored);

  SavedReply reply{ConfigView::of(next)};
  reply.applied = applied;
  reply.firewall = VPNRulesView::of(rules);
  reply.warning = text::join(warnings, " ");
  // The VPN's rules reach the kernel only through this re-apply.
  const firewall::QuietReapplyTicket reapply;
  return core::finishWhen(reapply, [reapply, reply] {
    SavedReply out = reply;
    if (Error err = reapply.outcome()) {
      out.applied.warnings.push_back({.step = "firewall re-apply", .error = err.message()});
    }
    return api::Reply::json(200, out);
  });
}

api::Result getPKI() {
  VPNConfig section;
  if (auto failure = api::readForPage(readVPNConfigForUpdate, section)) return *failure;
  const OVPNConfig& c = section.openvpn;
  const bool hasCA = ovpnCAExists();
  PKIView view{.has_ca = hasCA, .has_server_cert = ovpnServerCertExists(), .has_tls_key = ovpnTLSKeyExists()};
  if (OVPNCA disk; ovpnCAMetaFromDisk(disk)) {
    view.ca = disk;
  } else if (hasCA) {
    view.ca = c.ca;
  }
  // Otherwise the settings may describe an authority whose key material
  // stayed on another appliance (a restore brings none): there is none here.
  view.server_cert = c.server_cert;
  if (OVPNCRLInfo crl; !ovpnCRLInfo(crl)) view.crl = crl;
  if (!hasCA && c.ca.created) {
    view.health_error = "the settings name a certificate authority that is not on this appliance (OpenVPN key "
                        "material is not restored from a backup): create it again and re-issue every client";
  }
  if (hasCA) {
    if (auto err = ovpnPKIHealth()) view.health_error = err.message();
  }
  return api::Reply::json(200, view);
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
  PKIMadeReply reply{.ca = res.ca, .server_cert = res.serverCert, .tls_key_created = res.tlsKeyCreated,
                     .warning = res.warning};
  if (const OVPNConfig& c = saved.written.openvpn; c.enabled) reply.warnings = ovpnApplyWarnings(applyOpenVPN(c));
  if (!res.invalidatedClients.empty()) reply.invalidated_clients = res.invalidatedClients;
  return api::Reply::json(200, reply);
}

}  // namespace

api::Result handleOpenVPNConfigGet(const api::Request&) {
  return getConfig();
}

api::Result handleOpenVPNConfigPut(const api::Request& req) {
  return putConfig(req);
}

api::Result handleOpenVPNPKIGet(const api::Request&) {
  return getPKI();
}

api::Result handleOpenVPNPKIPost(const api::Request& req) {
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
