#include "model/vpn_config.h"
#include "model/restore_registry.h"
#include "platform/json_codec.h"

#include <optional>
#include <utility>

namespace zyt::vpn {

namespace {

// Present, the stored section is decoded on its own zero values and then
// filled, so an absent field takes its default.
Error decodeSection(const json::Value& doc, VPNConfig& out) {
  std::optional<VPNConfig> stored;
  if (auto err = json::decodeField(doc, "configFile", "vpn", stored)) return err;
  if (!stored) return {};
  out = std::move(*stored);
  fillWGDefaults(out.wireguard);
  out.openvpn = fillOVPNDefaults(std::move(out.openvpn));
  return {};
}

}  // namespace

VPNConfig defaultVPNConfig() {
  VPNConfig c;
  fillWGDefaults(c.wireguard);
  c.openvpn = defaultOVPNConfig();
  return c;
}

// The section holds the WireGuard private key: the file is written 0600.
constexpr mode_t kVPNFileMode = 0600;
[[maybe_unused]] const bool kVPNModeRegistered = [] {
  appliance::registerSectionFileMode("vpn", kVPNFileMode);
  return true;
}();

const config::Section<VPNConfig>& vpnSection() {
  static const config::Section<VPNConfig> s({
      .key = "vpn",
      .defaults = defaultVPNConfig,
      .decode = decodeSection,
      .mode = kVPNFileMode,
      // Read by every render and after a restore: the large firewall key
      // beside it is not built.
      .readAlone = true,
  });
  return s;
}

VPNConfig readVPNConfig() { return vpnSection().read(); }

Error readVPNConfigForUpdate(VPNConfig& out) { return vpnSection().readStrict(out); }

Error writeVPNConfig(const VPNConfig& cfg) {
  std::lock_guard lk(config::writeMutex());
  return vpnSection().write(cfg);
}

}  // namespace zyt::vpn

ZYT_JSON_INSTANTIATE(zyt::vpn::VPNConfig);
