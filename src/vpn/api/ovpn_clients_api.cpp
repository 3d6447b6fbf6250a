#include "vpn/api/ovpn_clients_api.h"

#include <fmt/core.h>

#include <mutex>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/log.h"
#include "vpn/ovpn_apply.h"
#include "vpn/ovpn_ca.h"
#include "vpn/ovpn_clients.h"
#include "vpn/ovpn_crl.h"
#include "vpn/ovpn_pki_store.h"
#include "vpn/ovpn_render.h"
#include "vpn/vpn_host.h"
#include "vpn/wireguard.h"
#include "platform/json.h"

namespace zyt::vpn {
namespace {

// As the server's apply names the step.
constexpr std::string_view kClientConfigsStep = "client configs";

struct CreateRequest {
  std::string name;
  std::string email;
  int64_t valid_days = 0;
  std::string static_ip;

  static constexpr std::string_view jsonName = "ovpnClientRequest";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("name", &CreateRequest::name), field("email", &CreateRequest::email),
                      field("valid_days", &CreateRequest::valid_days),
                      field("static_ip", &CreateRequest::static_ip)};
  }
};

struct ClientsReply {
  std::vector<OVPNClient> clients;
  std::string tunnel_net;
  std::optional<std::string> next_free_ip;

  static constexpr std::string_view jsonName = "ovpnClientsReply";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("clients", &ClientsReply::clients),
                      field("tunnel_net", &ClientsReply::tunnel_net),
                      field("next_free_ip", &ClientsReply::next_free_ip, json::kOmitEmpty)};
  }
};

// The new client with its profile, or why the profile could not be built.
struct CreatedReply {
  OVPNClient client;
  std::optional<std::string> profile_error;
  std::optional<std::string> profile;
  std::string note;

  static constexpr std::string_view jsonName = "ovpnClientCreated";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("client", &CreatedReply::client),
                      field("profile_error", &CreatedReply::profile_error, kOmitEmpty),
                      field("profile", &CreatedReply::profile, kOmitEmpty),
                      field("note", &CreatedReply::note, kOmitEmpty)};
  }
};

struct RevokedReply {
  std::string revoked;
  std::string serial_hex;
  bool killed = false;
  std::string kill_error;
  std::optional<OVPNCRLInfo> crl;
  json::Slice<StepFailure> warnings;

  static constexpr std::string_view jsonName = "ovpnClientRevoked";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("revoked", &RevokedReply::revoked),
                      field("serial_hex", &RevokedReply::serial_hex),
                      field("killed", &RevokedReply::killed),
                      field("kill_error", &RevokedReply::kill_error, kOmitEmpty),
                      field("crl", &RevokedReply::crl, kOmitEmpty),
                      field("warnings", &RevokedReply::warnings, kOmitEmpty)};
  }
};

struct KillReply {
  bool killed = false;
  std::string error;

  static constexpr std::string_view jsonName = "ovpnClientKilled";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("killed", &KillReply::killed),
                      json::field("error", &KillReply::error, json::kOmitEmpty)};
  }
};

struct InlineProfileReply {
  std::string profile;
  std::string name;

  static constexpr std::string_view jsonName = "ovpnInlineProfile";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("profile", &InlineProfileReply::profile),
                      json::field("name", &InlineProfileReply::name)};
  }
};

OVPNClient* findClient(json::Slice<OVPNClient>& clients, const std::string& id) {
  if (id.empty()) return nullptr;
  for (auto& c : clients)
    if (c.id == id) return &c;
  return nullptr;
}

std::string nowText() { return ovpnTimeText(host().ovpnNow() / 1'000'000'000LL); }

api::Result listClients() {
  VPNConfig section;
  if (auto failure = api::readForPage(readVPNConfigForUpdate, section)) return *failure;
  const OVPNConfig& c = section.openvpn;
  ClientsReply reply{.clients = c.clients, .tunnel_net = c.tunnel_net};
  if (std::string next; !ovpnNextFreeIP(c, next)) reply.next_free_ip = std::move(next);
  return api::Reply::json(200, reply);
}

api::Result createClient(const api::Request& req) {
  VPNConfig section;
  if (auto err = readVPNConfigForUpdate(section)) return api::internal(err.message());
  CreateRequest body;
  if (!req.tryDecodeObject(body)) return api::invalid("invalid body");
  const std::string name(text::trimSpace(body.name));
  if (!ovpnValidClientName(name))
    return api::invalid("client name must be 1-63 characters of letters, digits, spaces, dot, underscore or hyphen");
  if (auto err = ovpnCheckClientEmail(body.email)) return api::invalid(err.message());
  if (!ovpnCAExists()) return api::invalid("create the certificate authority before adding clients");
  const OVPNConfig& stored = section.openvpn;
  for (const auto& cl : stored.clients)
    if (!cl.revoked && text::toLower(cl.name) == text::toLower(name))
      return api::invalid(fmt::format("a client named {} already exists", text::quote(name)));
  int64_t days = 0;
  if (auto err = ovpnClampClientValidDays(body.valid_days, stored.client_valid_days, days))
    return api::invalid(err.message());

  OVPNIssued issued;
  if (auto err = ovpnIssueClient({.name = name, .email = body.email, .validDays = days}, issued))
    return api::invalid(err.message());
  OVPNClient client = issued.meta;
  client.enabled = true;
  client.revoked = false;
  client.static_ip = std::string(text::trimSpace(body.static_ip));

  OVPNConfig candidate = stored;
  candidate.clients.push_back(client);
  if (auto err = ovpnValidateConfig(candidate, section)) {
    // Revoked in the index too, so the index stays in step with the list.
    std::string serial;
    (void)ovpnRevokeClient(client.id, serial);
    ovpnDeleteClientFiles(client.id);
    return api::invalid(err.message());
  }
  // Issuing wrote the key files and the index: before the cycle.
  const auto saved = vpnSection().update([&](VPNConfig& s) {
    s.openvpn.clients.push_back(client);
    return config::write();
  });
  if (auto f = api::updateFailure(saved)) return *f;
  const OVPNConfig& cfg = saved.written.openvpn;
  if (auto err = ovpnWriteCCDFiles(cfg)) logf("openvpn: could not write client-config-dir entries: {}", err.message());

  std::string profile;
  const Error profileErr = ovpnBuildProfile(cfg, client, profile);
  if (!profileErr) ovpnLogProfileDownload(client.name, client.id, ovpnRequestUser(req));

  CreatedReply reply{.client = client};
  if (profileErr) {
    reply.profile_error = profileErr.message();
  } else {
    reply.profile = std::move(profile);
    reply.note = "this profile contains the client's private key. Unlike WireGuard it is stored on the firewall, so "
                 "it can be downloaded again from the client list.";
  }
  return api::Reply::json(200, reply);
}

api::Result deleteClient(const api::Request& req) {
  VPNConfig section;
  if (auto err = readVPNConfigForUpdate(section)) return api::internal(err.message());
  const std::string id = req.query("id");
  if (id.empty()) return api::invalid("missing id");
  OVPNConfig& stored = section.openvpn;
  if (!findClient(stored.clients, id)) return api::notFound("client not found");
  // The revocation and the disconnect act on the host: before the cycle.
  const OVPNDeleteResult r = ovpnDeleteClient(stored.clients, id, ovpnDeleteOpsFor(stored));
  if (r.failure) return api::Reply::jsonText(api::statusOf(*r.failure), ovpnDeleteReply(r, -1));
  const auto saved = vpnSection().update([&](VPNConfig& s) {
    s.openvpn.clients = r.clients;
    s.openvpn.clients.markNonNil();
    return config::write();
  });
  if (auto f = api::updateFailure(saved)) return *f;
  const OVPNConfig& cfg = saved.written.openvpn;
  // The deleted client's static address stays assigned while its file does.
  Steps steps;
  (void)steps.check(kClientConfigsStep, ovpnWriteCCDFiles(cfg));
  return api::Reply::jsonText(
      200, ovpnDeleteReply(r, static_cast<int64_t>(cfg.clients.size()), steps.warnings()));
}

}  // namespace

std::string ovpnDeleteReply(const OVPNDeleteResult& r, int64_t clientsLeft,
                            const json::Slice<StepFailure>& warnings) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  if (r.failure) {
    w.key("error");
    w.string(r.error);
    if (*r.failure == FailureKind::Internal) {
      w.key("revoke_error");
      w.string(r.revokeError);
      w.key("deleted");
      w.boolean(false);
    }
    w.endObject();
    return out;
  }
  w.key("deleted");
  w.string(r.deleted);
  w.key("revoked");
  w.boolean(true);
  w.key("killed");
  w.boolean(r.kill.killed);
  if (!r.kill.error.empty()) {
    w.key("kill_error");
    w.string(r.kill.error);
  }
  if (clientsLeft >= 0) {
    w.key("clients");
    w.integer(clientsLeft);
  }
  if (!warnings.empty()) {
    w.key("warnings");
    w.beginArray();
    for (const StepFailure& f : warnings) {
      w.beginObject();
      w.key("step");
      w.string(f.step);
      w.key("error");
      w.string(f.error);
      if (!f.output.empty()) {
        w.key("output");
        w.string(f.output);
      }
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
  return out;
}

std::string ovpnRequestUser(const api::Request& req) {
  const auto* s = req.session();
  return s && !s->username.empty() ? s->username : "an authenticated session";
}

api::Result handleOpenVPNClientsGet(const api::Request&) {
  return listClients();
}

api::Result handleOpenVPNClientsPost(const api::Request& req) {
  return createClient(req);
}

api::Result handleOpenVPNClientsDelete(const api::Request& req) {
  return deleteClient(req);
}

api::Result handleOpenVPNClientRevoke(const api::Request& req) {
  VPNConfig section;
  if (auto err = readVPNConfigForUpdate(section)) return api::internal(err.message());
  const OVPNClient* found = findClient(section.openvpn.clients, req.query("id"));
  if (!found) return api::notFound("client not found");
  std::string serial;
  // The revocation rebuilds the list on disk: before the cycle.
  if (auto err = ovpnRevokeClient(found->id, serial)) return api::internal(err.message());
  const std::string id = found->id;
  const std::string revokedAt = nowText();
  OVPNClient revoked;
  const auto saved = vpnSection().update([&](VPNConfig& s) {
    OVPNClient* cl = findClient(s.openvpn.clients, id);
    if (!cl) return config::refuse(FailureKind::NotFound, "client not found");
    cl->revoked = true;
    cl->enabled = false;
    cl->revoked_at = revokedAt;
    revoked = *cl;
    return config::write();
  });
  if (auto f = api::updateFailure(saved)) return *f;
  const OVPNConfig& cfg = saved.written.openvpn;
  Steps steps;
  (void)steps.check(kClientConfigsStep, ovpnWriteCCDFiles(cfg));
  const OVPNKillOutcome kill = ovpnTryKill(revoked.name, cfg);

  RevokedReply reply{.revoked = revoked.id,
                     .serial_hex = serial,
                     .killed = kill.killed,
                     .kill_error = kill.error,
                     .warnings = steps.warnings()};
  if (OVPNCRLInfo crl; !ovpnCRLInfo(crl)) reply.crl = crl;
  return api::Reply::json(200, reply);
}

api::Result handleOpenVPNClientKill(const api::Request& req) {
  OVPNConfig cfg = readVPNConfig().openvpn;
  const OVPNClient* cl = findClient(cfg.clients, req.query("id"));
  if (!cl) return api::notFound("client not found");
  const OVPNKillOutcome kill = ovpnTryKill(cl->name, cfg);
  return api::Reply::json(200, KillReply{.killed = kill.killed, .error = kill.error});
}

api::Result handleOpenVPNClientProfile(const api::Request& req) {
  VPNConfig section;
  if (auto failure = api::readForPage(readVPNConfigForUpdate, section)) return *failure;
  OVPNConfig& cfg = section.openvpn;
  const OVPNClient* cl = findClient(cfg.clients, req.query("id"));
  if (!cl) return api::notFound("client not found");
  if (cl->revoked) return api::Failure{403, "this client has been revoked — its profile can no longer connect"};
  if (!cl->enabled) return api::Failure{403, "this client is disabled — enable it before downloading its profile"};
  // The key material is not in a backup: a restored client may have none here.
  if (!ovpnCAExists()) {
    return api::Failure{409, "no certificate authority on this appliance (OpenVPN key material is not "
                             "restored from a backup): create it again and re-issue the client"};
  }
  if (!fileExists(ovpnClientCertPath(cl->id)) || !fileExists(ovpnClientKeyPath(cl->id))) {
    return api::Failure{409, "this client's certificate is not on this appliance (OpenVPN key material "
                             "is not restored from a backup): re-issue the client"};
  }
  std::string profile;
  if (auto err = ovpnBuildProfile(cfg, *cl, profile)) return api::internal(err.message());
  ovpnLogProfileDownload(cl->name, cl->id, ovpnRequestUser(req));
  if (req.query("format") == "inline") {
    auto reply = api::Reply::json(200, InlineProfileReply{.profile = profile, .name = cl->name});
    reply.header("Cache-Control", "no-store, max-age=0");
    reply.header("Pragma", "no-cache");
    return reply;
  }
  auto reply = api::Reply::bytes(200, std::move(profile), "application/x-openvpn-profile");
  reply.header("Content-Disposition", "attachment; filename=" + text::quote(ovpnProfileFilename(cl->name)));
  reply.header("Cache-Control", "no-store, max-age=0");
  reply.header("Pragma", "no-cache");
  return reply;
}

}  // namespace zyt::vpn
