#pragma once
// Revocation of OpenVPN client certificates, the revocation list signed from
// the index, its summary, the server certificate's health and the start-up
// repair of the material's modes and of a missing or expired list.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/error.h"
#include "platform/json.h"
#include "vpn/ovpn_pki_store.h"

namespace zyt::vpn {

struct OVPNCRLInfo {
  int64_t number = 0;
  std::string this_update;
  std::string not_after;
  int64_t days_left = 0;
  bool expired = false;
  int64_t revoked_count = 0;

  static constexpr std::string_view jsonName = "OVPNCRLInfo";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("number", &OVPNCRLInfo::number),
                      field("this_update", &OVPNCRLInfo::this_update),
                      field("not_after", &OVPNCRLInfo::not_after),
                      field("days_left", &OVPNCRLInfo::days_left),
                      field("expired", &OVPNCRLInfo::expired),
                      field("revoked_count", &OVPNCRLInfo::revoked_count)};
  }
};

enum class OVPNUsage { ServerAuth, ClientAuth };

// The serial is set also when only the list rebuild failed.
Error ovpnRevokeClient(std::string_view clientID, std::string& serialHex);
Error ovpnRebuildCRL();
// For callers that hold ovpnPKILock.
Error ovpnRebuildCRLLocked();
// The PEM list of the index's revoked entries, numbered `number`, signed at `nowNanos`.
Error ovpnSignCRL(X509* ca, EVP_PKEY* key, const OVPNIndex& idx, int64_t number,
                  int64_t nowNanos, std::string& pem);
Error ovpnCRLInfo(OVPNCRLInfo& out);
Error ovpnVerifyChain(std::string_view leafPEM, std::string_view caPEM, OVPNUsage usage);
Error ovpnPKIHealth();
// Reports only through log lines; never fails start-up.
void repairOpenVPNPermissions();

}  // namespace zyt::vpn

ZYT_JSON_EXTERN(zyt::vpn::OVPNCRLInfo);
