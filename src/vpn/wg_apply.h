#pragma once
// A saved WireGuard server made the running tunnel: the server file under
// /etc/wireguard, then a live reload of the peers when only they changed and
// the tunnel is up, a restart of wg-quick@<if> otherwise, a tear-down when the
// server is disabled; and the live peer table read back from the kernel.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/outcome.h"
#include "vpn/wireguard.h"

namespace zyt::vpn {

constexpr const char* wgConfDir = "/etc/wireguard";

// What an apply did; each optional key is present only when it applies.
struct WGApplyResult {
  bool enabled = false;
  std::string interface;
  std::optional<std::string> error;  // the apply stopped: no state
  std::optional<std::string> state;  // "down", "up" or "up-not-persistent"
  std::optional<std::string> sync_error;
  std::optional<std::string> reload;
  std::optional<bool> boot_persistent;
  std::optional<std::string> enable_error;
  std::optional<std::string> systemd_error;
  std::optional<std::string> dns_error;
  std::optional<int64_t> listen_port;
  std::optional<int64_t> peers_configured;
  json::Slice<StepFailure> warnings;  // failed steps the state goes on without

  static constexpr std::string_view jsonName = "WGApplyResult";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    using R = WGApplyResult;
    return json::Fields{field("enabled", &R::enabled),
                      field("interface", &R::interface),
                      field("error", &R::error, kOmitEmpty),
                      field("state", &R::state, kOmitEmpty),
                      field("sync_error", &R::sync_error, kOmitEmpty),
                      field("reload", &R::reload, kOmitEmpty),
                      field("boot_persistent", &R::boot_persistent, kOmitEmpty),
                      field("enable_error", &R::enable_error, kOmitEmpty),
                      field("systemd_error", &R::systemd_error, kOmitEmpty),
                      field("dns_error", &R::dns_error, kOmitEmpty),
                      field("listen_port", &R::listen_port, kOmitEmpty),
                      field("peers_configured", &R::peers_configured, kOmitEmpty),
                      field("warnings", &R::warnings, kOmitEmpty)};
  }
};

// The callers have saved `next` and hold wgLock. Never fails by itself:
// every failure is inside the result.
WGApplyResult applyWireGuardChange(const WGConfig& previous, const WGConfig& next);

// What an apply failed at, for a reply that does not carry its result (a
// peer or key change): the stop, the failed steps and the warnings.
json::Slice<StepFailure> wgApplyWarnings(const WGApplyResult& r);

// The server file; an error for a server address or private key that cannot
// be written out. Enabled peers failing the peer checks are left out and logged.
Error renderWGConf(const WGConfig& cfg, std::string& out);

// /etc/wireguard/<if>.conf for a valid name, else /etc/wireguard/wg0.conf.
std::string wgConfPathFor(std::string_view iface);

// Takes the tunnel down, then disables its unit and deletes its file. A
// tunnel still up is the error and nothing else is touched; the other
// failed steps go to `warnings`. An invalid name does nothing.
Error wgTearDown(std::string_view iface, Steps& warnings);
bool wgNeedsInterfaceRestart(const WGConfig& previous, const WGConfig& next);
bool wgInterfaceIsUp(std::string_view iface);
Error wgSyncConf(std::string_view iface);
bool wgBootPersistent(std::string_view iface);

Error wgLiveStatus(std::string_view iface, const std::vector<WGPeer>& configured,
                   std::vector<WGPeerStatus>& out);

}  // namespace zyt::vpn

ZYT_JSON_EXTERN(zyt::vpn::WGApplyResult);
