#pragma once
// The helpers the WireGuard code shares: keys, peer checks, comment-safe
// names, and the live state of a peer.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "model/vpn_config.h"
#include "vpn/ovpn_checks.h"
#include "vpn/vpn_host.h"

namespace zyt::vpn {

// The live state of one peer as the kernel reports it.
struct WGPeerStatus {
  std::string public_key;
  std::string name;  // of the configured peer with that key
  std::string endpoint;
  std::string allowed_ips;
  int64_t latest_handshake = 0;  // Unix seconds; 0 for never
  int64_t handshake_age_sec = 0;
  int64_t rx_bytes = 0;
  int64_t tx_bytes = 0;
  bool connected = false;  // a handshake less than 180 s ago

  static constexpr std::string_view jsonName = "WGPeerStatus";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("public_key", &WGPeerStatus::public_key),
                      field("name", &WGPeerStatus::name, kOmitEmpty),
                      field("endpoint", &WGPeerStatus::endpoint, kOmitEmpty),
                      field("allowed_ips", &WGPeerStatus::allowed_ips, kOmitEmpty),
                      field("latest_handshake", &WGPeerStatus::latest_handshake),
                      field("handshake_age_sec", &WGPeerStatus::handshake_age_sec),
                      field("rx_bytes", &WGPeerStatus::rx_bytes),
                      field("tx_bytes", &WGPeerStatus::tx_bytes),
                      field("connected", &WGPeerStatus::connected)};
  }
};

// ---- keys and peers -------------------------------------------------------------

// A fresh X25519 pair as standard Base64 (44 characters each).
Error wgGenerateKeypair(std::string& privateKey, std::string& publicKey);
Error wgGeneratePresharedKey(std::string& key);
// The public key of a private key, or an error when it is no valid key.
Error wgPublicKeyOf(std::string_view privateKey, std::string& publicKey);
// Trimmed, the text is standard Base64 of exactly 32 bytes.
bool wgValidKey(std::string_view text);
// The key's canonical text (trimmed, re-encoded), or "" when it is not valid.
std::string wgCanonicalKey(std::string_view text);

// The peer checks in order; the first failure's text is the route's reply.
Error wgValidatePeer(const WGPeer& peer, const std::vector<WGPeer>& others,
                     std::string_view serverAddress);
// host:port or [v6]:port, host an IP or a host name, port 1-65535.
bool wgValidPeerEndpoint(std::string_view endpoint);

// One split-tunnel route and one client resolver as every save, a restore
// and the client files take them: a network in CIDR form, an IP address
// (each once trimmed). The error names the entry.
Error wgCheckRoute(std::string_view route);
Error wgCheckDNS(std::string_view server);

// Allowed networks split at commas, trimmed, empty items skipped.
std::vector<std::string> wgSplitAllowed(std::string_view allowed);

// A peer name fit for a comment line: line breaks as blanks, trimmed, at
// most 120 bytes.
std::string wgSafeComment(std::string_view name);

}  // namespace zyt::vpn

ZYT_JSON_EXTERN(zyt::vpn::WGPeerStatus);
