#pragma once
// The WireGuard server's settings ("vpn" -> "wireguard" of the configuration
// file) and their defaults.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json.h"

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
    return json::Fields{field("id", &WGPeer::id),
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
    return json::Fields{field("enabled", &WGConfig::enabled),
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

// The zero-valued fields that have a default, filled in.
void fillWGDefaults(WGConfig& wg);

}  // namespace zyt::vpn

ZYT_JSON_EXTERN(zyt::vpn::WGPeer);
ZYT_JSON_EXTERN(zyt::vpn::WGConfig);
