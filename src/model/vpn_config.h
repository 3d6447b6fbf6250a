#pragma once
// The "vpn" section of the configuration file: the WireGuard server beside
// the OpenVPN server, with its reader and writer.
#include <string_view>
#include <tuple>

#include "model/openvpn_config.h"
#include "model/wireguard_config.h"
#include "platform/config_file.h"
#include "platform/error.h"
#include "platform/json.h"

namespace zyt::vpn {

struct VPNConfig {
  WGConfig wireguard;
  OVPNConfig openvpn;

  static constexpr std::string_view jsonName = "VPNConfig";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("wireguard", &VPNConfig::wireguard),
                      field("openvpn", &VPNConfig::openvpn)};
  }
};

VPNConfig defaultVPNConfig();

// The section's only store (file mode 0600). A stored section is filled
// with the defaults of its zero-valued fields; a missing "vpn" key reads as
// the defaults.
const config::Section<VPNConfig>& vpnSection();

// The section with defaults; never fails. A missing or unreadable file,
// invalid JSON, a wrong-typed value under "vpn" or no "vpn" give the defaults.
VPNConfig readVPNConfig();
// For writers and the pages: the section as readVPNConfig fills it, but a
// section that cannot be decoded is an error naming the key, so a save never
// writes the defaults over it and a page never shows them in its place.
Error readVPNConfigForUpdate(VPNConfig& out);
// Replaces the "vpn" key of the file under config::writeMutex().
Error writeVPNConfig(const VPNConfig& cfg);

}  // namespace zyt::vpn

ZYT_JSON_EXTERN(zyt::vpn::VPNConfig);
