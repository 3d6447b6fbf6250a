#include "vpn/api/wg_peers_api.h"

#include <optional>
#include <vector>

#include "platform/text.h"
#include "vpn/wireguard.h"
#include "vpn/wg_apply.h"
#include "vpn/wg_peers.h"
#include "platform/json.h"

namespace zyt::vpn {

namespace {

struct AddBody {
  std::string id;
  std::string name;
  std::string public_key;
  std::string preshared_key;
  std::string allowed_ips;
  std::string endpoint;
  int64_t persistent_keepalive = 0;
  bool enabled = false;
  std::string created_at;
  bool generate_keys = false;
  bool use_preshared_key = false;

  static constexpr std::string_view jsonName = "wgPeerRequest";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("id", &AddBody::id),
                      field("name", &AddBody::name),
                      field("public_key", &AddBody::public_key),
                      field("preshared_key", &AddBody::preshared_key),
                      field("allowed_ips", &AddBody::allowed_ips),
                      field("endpoint", &AddBody::endpoint),
                      field("persistent_keepalive", &AddBody::persistent_keepalive),
                      field("enabled", &AddBody::enabled),
                      field("created_at", &AddBody::created_at),
                      field("generate_keys", &AddBody::generate_keys),
                      field("use_preshared_key", &AddBody::use_preshared_key)};
  }
};

struct DeleteReply {
  std::string deleted;
  int64_t peers = 0;
  json::Slice<StepFailure> warnings;  // what the tunnel's apply failed at

  static constexpr std::string_view jsonName = "wgPeerDeleteReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("deleted", &DeleteReply::deleted), json::field("peers", &DeleteReply::peers),
                        json::field("warnings", &DeleteReply::warnings, json::kOmitEmpty)};
  }
};

struct PeersReply {
  std::vector<WGPeer> peers;  // without their secrets

  static constexpr std::string_view jsonName = "wgPeersReply";
  static constexpr auto jsonFields() { return json::Fields{json::field("peers", &PeersReply::peers)}; }
};

// The new peer; with the client's configuration when its keys were made here.
struct AddedReply {
  WGPeer peer;
  std::optional<std::string> client_config;
  std::string note;
  json::Slice<StepFailure> warnings;  // what the tunnel's apply failed at

  static constexpr std::string_view jsonName = "wgPeerAdded";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("peer", &AddedReply::peer),
                      field("client_config", &AddedReply::client_config, json::kOmitEmpty),
                      field("note", &AddedReply::note, json::kOmitEmpty),
                      field("warnings", &AddedReply::warnings, json::kOmitEmpty)};
  }
};

constexpr const char* kNote =
    "this configuration contains the client's private key and is shown ONCE — it is not stored and cannot be "
    "retrieved again";

api::Result listPeers() {
  VPNConfig cfg;
  if (auto failure = api::readForPage(readVPNConfigForUpdate, cfg)) return *failure;
  PeersReply reply;
  for (const auto& p : cfg.wireguard.peers) reply.peers.push_back(wgSanitisePeer(p));
  return api::Reply::json(200, reply);
}

// The new peer from the request, checked against the stored server; the
// failure that refuses it, if any.
std::optional<api::Failure> checkedPeer(const AddBody& body, const WGConfig& stored, WGPeer& peer,
                                        std::string& clientPrivate, bool& generated) {
  peer = WGPeer{.id = body.id,
                .name = body.name,
                .public_key = body.public_key,
                .preshared_key = body.preshared_key,
                .allowed_ips = body.allowed_ips,
                .endpoint = body.endpoint,
                .persistent_keepalive = body.persistent_keepalive};
  generated = body.generate_keys || text::trimSpace(body.public_key).empty();
  if (generated) {
    if (auto err = wgValidateIssuable(stored)) return api::invalid(err.message());
    if (auto err = wgGenerateKeypair(clientPrivate, peer.public_key)) return api::internal(err.message());
  }
  if (body.use_preshared_key && peer.preshared_key.empty()) {
    if (auto err = wgGeneratePresharedKey(peer.preshared_key)) return api::internal(err.message());
  }
  if (text::trimSpace(peer.allowed_ips).empty()) {
    if (auto err = wgNextFreeAddress(stored, peer.allowed_ips)) return api::invalid(err.message());
  }
  if (peer.id.empty()) peer.id = "wgpeer_" + std::to_string(text::nowUnixNano());
  peer.enabled = true;
  peer.created_at = text::formatRFC3339(text::nowUnixNano());
  // A second peer under one id would escape the overlap check, and a delete
  // would take both.
  for (const auto& p : stored.peers)
    if (p.id == peer.id) return api::invalid("peer id " + text::quote(peer.id) + " is already in use");
  if (auto err = wgValidatePeer(peer, stored.peers, stored.address)) return api::invalid(err.message());
  // Stored canonical: what was checked trimmed is what the files get.
  peer.public_key = wgCanonicalKey(peer.public_key);
  if (!peer.preshared_key.empty()) peer.preshared_key = wgCanonicalKey(peer.preshared_key);
  peer.allowed_ips = text::join(wgSplitAllowed(peer.allowed_ips), ", ");
  return std::nullopt;
}

api::Result addPeer(const api::Request& req) {
  AddBody body;
  if (!req.tryDecodeObject(body)) return api::invalid("invalid body");
  WGConfig stored;
  WGPeer peer;
  std::string clientPrivate;
  bool generated = false;
  std::optional<api::Failure> refused;
  const auto saved = vpnSection().update([&](VPNConfig& cfg) {
    stored = cfg.wireguard;
    refused = checkedPeer(body, stored, peer, clientPrivate, generated);
    if (refused) return config::unchanged();
    cfg.wireguard.peers.push_back(peer);
    return config::write();
  });
  if (refused) return *refused;
  if (auto f = api::updateFailure(saved)) return *f;
  const WGConfig& next = saved.written.wireguard;
  AddedReply added{.peer = wgSanitisePeer(peer)};
  if (next.enabled) added.warnings = wgApplyWarnings(applyWireGuardChange(stored, next));
  if (generated) {
    added.client_config = renderClientConfig(next, peer, clientPrivate);
    added.note = kNote;
  }
  api::Reply reply = api::Reply::json(200, added);
  if (generated) reply.header("Cache-Control", "no-store");
  return reply;
}

api::Result deletePeer(const api::Request& req) {
  const std::string id = req.query("id");
  if (id.empty()) return api::invalid("missing id");
  WGConfig stored;
  const auto saved = vpnSection().update([&](VPNConfig& cfg) {
    stored = cfg.wireguard;
    auto& peers = cfg.wireguard.peers;
    const size_t before = peers.size();
    std::erase_if(peers, [&](const WGPeer& p) { return p.id == id; });
    if (peers.size() == before) return config::refuse(FailureKind::NotFound, "peer not found");
    return config::write();
  });
  if (auto f = api::updateFailure(saved)) return *f;
  const WGConfig& next = saved.written.wireguard;
  DeleteReply reply{.deleted = id, .peers = static_cast<int64_t>(next.peers.size())};
  if (next.enabled) reply.warnings = wgApplyWarnings(applyWireGuardChange(stored, next));
  return api::Reply::json(200, reply);
}

}  // namespace

api::Result handleWireGuardPeersGet(const api::Request&) {
  return listPeers();
}

api::Result handleWireGuardPeersPost(const api::Request& req) {
  return addPeer(req);
}

api::Result handleWireGuardPeersDelete(const api::Request& req) {
  return deletePeer(req);
}

}  // namespace zyt::vpn
