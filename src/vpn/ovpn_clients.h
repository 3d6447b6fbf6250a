#pragma once
// What the client routes share: the validity limit, the profile's file name
// and text, disconnection over the management socket and the deletion of a
// client with its certificate.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/failure_kind.h"
#include "platform/json.h"
#include "vpn/ovpn_checks.h"

namespace zyt::vpn {

inline constexpr int64_t kOVPNMaxClientDays = 1095;

// The days a new client certificate gets, or the refusal.
Error ovpnClampClientValidDays(int64_t requested, int64_t settingsDays, int64_t& out);
std::string ovpnProfileFilename(std::string_view name);
Error ovpnBuildProfile(const OVPNConfig& cfg, const OVPNClient& client, std::string& out);

struct OVPNKillOutcome {
  bool killed = false;
  std::string error;
};
// Nothing is contacted while the server is disabled.
OVPNKillOutcome ovpnTryKill(std::string_view name, const OVPNConfig& cfg);

struct OVPNDeleteOps {
  std::function<Error(std::string_view id, std::string& serialHex)> revoke;
  std::function<void(std::string_view id)> deleteFiles;
  std::function<OVPNKillOutcome(std::string_view name)> disconnect;
  // Whether the certificate index still holds a certificate of this client.
  std::function<bool(std::string_view id)> issued;
};
struct OVPNDeleteResult {
  json::Slice<OVPNClient> clients;
  std::optional<FailureKind> failure;  // set when the client was not deleted
  std::string error;                   // and why
  std::string revokeError;
  std::string deleted;
  OVPNKillOutcome kill;
};
OVPNDeleteResult ovpnDeleteClient(const json::Slice<OVPNClient>& clients, std::string_view id,
                                  const OVPNDeleteOps& ops);
// The operations on the real key material and server.
OVPNDeleteOps ovpnDeleteOpsFor(const OVPNConfig& cfg);

}  // namespace zyt::vpn
