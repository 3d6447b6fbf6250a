#pragma once
// The "vpn" section of the configuration file: the WireGuard server beside
// the OpenVPN server, its reader and writer, the lock every VPN change of
// either server takes, and the WireGuard helpers the other WireGuard code
// shares (keys, peer checks, comment-safe names, the command runner).
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "vpn/openvpn_config.h"

namespace zyt::vpn {

// One peer (one client device).
struct WGPeer {
  std::string id;  // "wgpeer_" + Unix time in nanoseconds when none is given
  std::string name;
  std::string public_key;
  std::string preshared_key;
  std::string allowed_ips;  // comma-separated CIDR networks
  std::string endpoint;     // optional fixed endpoint, host:port or [v6]:port
  int64_t persistent_keepalive = 0;
  bool enabled = false;
  std::string created_at;  // RFC 3339, local zone

  static constexpr std::string_view jsonName = "WGPeer";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return std::tuple{field("id", &WGPeer::id),
                      field("name", &WGPeer::name),
                      field("public_key", &WGPeer::public_key),
                      field("preshared_key", &WGPeer::preshared_key, kOmitEmpty | json::kSecret),
                      field("allowed_ips", &WGPeer::allowed_ips),
                      field("endpoint", &WGPeer::endpoint, kOmitEmpty),
                      field("persistent_keepalive", &WGPeer::persistent_keepalive, kOmitEmpty),
                      field("enabled", &WGPeer::enabled),
                      field("created_at", &WGPeer::created_at, kOmitEmpty)};
  }
};

// The WireGuard server.
struct WGConfig {
  bool enabled = false;
  std::string interface;  // valid names match wgIfaceRe
  int64_t listen_port = 0;
  std::string address;  // the server's tunnel address with the subnet's prefix
  std::string private_key;  // never in a reply
  std::string public_key;
  int64_t mtu = 0;
  json::Slice<std::string> dns;
  std::string endpoint;  // what clients dial: host, host:port, [v6]:port
  bool split_tunnel = false;
  json::Slice<std::string> routes;  // split-tunnel networks
  json::Slice<WGPeer> peers;

  static constexpr std::string_view jsonName = "WGConfig";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return std::tuple{field("enabled", &WGConfig::enabled),
                      field("interface", &WGConfig::interface),
                      field("listen_port", &WGConfig::listen_port),
                      field("address", &WGConfig::address),
                      field("private_key", &WGConfig::private_key, kOmitEmpty | json::kSecret),
                      field("public_key", &WGConfig::public_key),
                      field("mtu", &WGConfig::mtu, kOmitEmpty),
                      field("dns", &WGConfig::dns, kOmitEmpty),
                      field("endpoint", &WGConfig::endpoint, kOmitEmpty),
                      field("split_tunnel", &WGConfig::split_tunnel),
                      field("routes", &WGConfig::routes, kOmitEmpty),
                      field("peers", &WGConfig::peers)};
  }
};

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
    return std::tuple{field("public_key", &WGPeerStatus::public_key),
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

struct VPNConfig {
  WGConfig wireguard;
  OVPNConfig openvpn;

  static constexpr std::string_view jsonName = "VPNConfig";
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("wireguard", &VPNConfig::wireguard),
                      field("openvpn", &VPNConfig::openvpn)};
  }
};

// The section with defaults; never fails. A missing or unreadable file,
// invalid JSON, a wrong-typed value under "vpn" or no "vpn" give the defaults.
VPNConfig readVPNConfig();
// For writers: the section as readVPNConfig fills it, but a section that
// cannot be decoded is an error naming the key, so a save never writes the
// defaults over it. A missing "vpn" key reads as the defaults.
Error readVPNConfigForUpdate(VPNConfig& out);
// Replaces the "vpn" key of the file (mode 0600) under config::writeMutex().
Error writeVPNConfig(const VPNConfig& cfg);

VPNConfig defaultVPNConfig();

// Serialises every VPN configuration change of both servers; taken before
// the render lock of a quiet re-apply. Not reentrant.
std::mutex& wgLock();

// The VPN settings for the OpenVPN apply and the WireGuard apply; bound to
// readVPNConfig at start.
extern std::function<VPNConfig()> ovpnReadVPNConfig;
extern std::function<VPNConfig()> vpnConfigForRegister;

// ---- the command runner -------------------------------------------------------

struct WGCommand {
  std::string name;  // looked up on PATH
  std::vector<std::string> args;
  std::optional<std::string> stdin_data;  // absent: no input
};

struct WGResult {
  std::string stdout_text;
  std::string combined;  // standard output and error in the order written
  Error error;           // start, wait, deadline or a non-zero exit
};

// Runs the argument vector without a shell, with a deadline.
WGResult wgExecRunner(const WGCommand& cmd);
extern std::function<WGResult(const WGCommand&)> wgRunner;

// "wg" is on PATH.
bool wgToolsOnPath();
extern std::function<bool()> wgHaveTools;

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
