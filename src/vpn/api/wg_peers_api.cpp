#include "vpn/api/wg_peers_api.h"

#include "platform/text.h"
#include "vpn/vpn_config.h"
#include "vpn/wg_apply.h"
#include "vpn/wg_peers.h"

namespace zyt::vpn {

namespace {

void writePeerView(json::Writer& w, const WGPeer& p) { json::encodeTo(w, wgSanitisePeer(p)); }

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
    return std::tuple{field("id", &AddBody::id),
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

constexpr const char* kNote =
    "this configuration contains the client's private key and is shown ONCE — it is not stored and cannot be "
    "retrieved again";

api::Result listPeers() {
  const VPNConfig cfg = readVPNConfig();
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("peers");
  w.beginArray();
  for (const auto& p : cfg.wireguard.peers) writePeerView(w, p);
  w.endArray();
  w.endObject();
  return api::Reply::jsonText(200, std::move(out));
}

api::Result addPeer(const api::Request& req) {
  AddBody body;
  if (!req.tryDecodeObject(body)) return api::Failure{400, "invalid body"};
  VPNConfig cfg;
  if (auto err = readVPNConfigForUpdate(cfg)) return api::Failure{500, err.message()};
  const WGConfig stored = cfg.wireguard;

  WGPeer peer{.id = body.id,
              .name = body.name,
              .public_key = body.public_key,
              .preshared_key = body.preshared_key,
              .allowed_ips = body.allowed_ips,
              .endpoint = body.endpoint,
              .persistent_keepalive = body.persistent_keepalive};
  std::string clientPrivate;
  const bool generated = body.generate_keys || text::trimSpace(body.public_key).empty();
  if (generated) {
    if (auto err = wgValidateIssuable(stored)) return api::Failure{400, err.message()};
    if (auto err = wgGenerateKeypair(clientPrivate, peer.public_key)) return api::Failure{500, err.message()};
  }
  if (body.use_preshared_key && peer.preshared_key.empty()) {
    if (auto err = wgGeneratePresharedKey(peer.preshared_key)) return api::Failure{500, err.message()};
  }
  if (text::trimSpace(peer.allowed_ips).empty()) {
    if (auto err = wgNextFreeAddress(stored, peer.allowed_ips)) return api::Failure{400, err.message()};
  }
  if (peer.id.empty()) peer.id = "wgpeer_" + std::to_string(text::nowUnixNano());
  peer.enabled = true;
  peer.created_at = text::formatRFC3339(text::nowUnixNano());
  // A second peer under one id would escape the overlap check, and a delete
  // would take both.
  for (const auto& p : stored.peers)
    if (p.id == peer.id) return api::Failure{400, "peer id " + text::quote(peer.id) + " is already in use"};
  if (auto err = wgValidatePeer(peer, stored.peers, stored.address)) return api::Failure{400, err.message()};
  // Stored canonical: what was checked trimmed is what the files get.
  peer.public_key = wgCanonicalKey(peer.public_key);
  if (!peer.preshared_key.empty()) peer.preshared_key = wgCanonicalKey(peer.preshared_key);
  peer.allowed_ips = text::join(wgSplitAllowed(peer.allowed_ips), ", ");

  cfg.wireguard.peers.push_back(peer);
  if (auto err = writeVPNConfig(cfg)) return api::Failure{500, err.message()};
  if (cfg.wireguard.enabled) (void)applyWireGuardChange(stored, cfg.wireguard);

  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("peer");
  writePeerView(w, peer);
  if (generated) {
    w.key("client_config");
    w.string(renderClientConfig(cfg.wireguard, peer, clientPrivate));
    w.key("note");
    w.string(kNote);
  }
  w.endObject();
  api::Reply reply = api::Reply::jsonText(200, std::move(out));
  if (generated) reply.header("Cache-Control", "no-store");
  return reply;
}

api::Result deletePeer(const api::Request& req) {
  const std::string id = req.query("id");
  if (id.empty()) return api::Failure{400, "missing id"};
  VPNConfig cfg;
  if (auto err = readVPNConfigForUpdate(cfg)) return api::Failure{500, err.message()};
  const WGConfig stored = cfg.wireguard;
  auto& peers = cfg.wireguard.peers;
  const size_t before = peers.size();
  std::erase_if(peers, [&](const WGPeer& p) { return p.id == id; });
  if (peers.size() == before) return api::Failure{404, "peer not found"};
  if (auto err = writeVPNConfig(cfg)) return api::Failure{500, err.message()};
  if (cfg.wireguard.enabled) (void)applyWireGuardChange(stored, cfg.wireguard);
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("deleted");
  w.string(id);
  w.key("peers");
  w.integer(static_cast<int64_t>(peers.size()));
  w.endObject();
  return api::Reply::jsonText(200, std::move(out));
}

}  // namespace

api::Result handleWireGuardPeers(const api::Request& req) {
  const std::string& m = req.method();
  if (m != "GET" && m != "POST" && m != "DELETE") return api::Failure{405, "method not allowed"};
  std::lock_guard lk(wgLock());
  if (m == "GET") return listPeers();
  if (m == "POST") return addPeer(req);
  return deletePeer(req);
}

}  // namespace zyt::vpn
