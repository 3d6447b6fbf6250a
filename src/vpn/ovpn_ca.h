#pragma once
// The OpenVPN certificate authority: generated (or replaced) in one step with
// the server certificate, the static TLS key and the first revocation list;
// clients issued under it; its metadata read back from disk.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "vpn/ovpn_checks.h"
#include "vpn/ovpn_pki_store.h"

namespace zyt::vpn {

inline constexpr std::string_view errOVPNCAExists =
    "a certificate authority already exists — replacing it invalidates EVERY issued client "
    "profile and they must all be re-issued";
inline constexpr std::string_view errOVPNNoCA = "no certificate authority has been created yet";

struct OVPNPKIRequest {
  std::string cn;
  std::string org;
  std::string country;
  std::string key_type;
  std::string curve;
  int64_t rsa_bits = 0;
  int64_t valid_days = 0;
  std::string server_cn;
  int64_t server_valid_days = 0;
  std::string endpoint;
  bool confirm_replace = false;

  static constexpr std::string_view jsonName = "OVPNPKIRequest";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("cn", &OVPNPKIRequest::cn),
                      field("org", &OVPNPKIRequest::org),
                      field("country", &OVPNPKIRequest::country),
                      field("key_type", &OVPNPKIRequest::key_type),
                      field("curve", &OVPNPKIRequest::curve),
                      field("rsa_bits", &OVPNPKIRequest::rsa_bits),
                      field("valid_days", &OVPNPKIRequest::valid_days),
                      field("server_cn", &OVPNPKIRequest::server_cn),
                      field("server_valid_days", &OVPNPKIRequest::server_valid_days),
                      field("endpoint", &OVPNPKIRequest::endpoint),
                      field("confirm_replace", &OVPNPKIRequest::confirm_replace)};
  }
};

struct OVPNPKIResult {
  OVPNCA ca;
  OVPNServerCert serverCert;
  bool tlsKeyCreated = false;
  std::vector<std::string> invalidatedClients;
  std::string warning;
};

struct OVPNIssueRequest {
  std::string name;
  std::string clientID;  // empty: generated
  std::string email;
  int64_t validDays = 0;  // 0 or below: 365
};

struct OVPNIssued {
  OVPNClient meta;
  std::string certPEM;
  std::string keyPEM;  // PKCS#8
};

// Everything is built in memory before the first file is written; a failure
// before that changes nothing, and the old clients' files go only once the
// new index and list are in place.
Error ovpnGeneratePKI(const OVPNPKIRequest& req, OVPNPKIResult& out);
// Runs under the caller's lock (or none, for readers).
Error ovpnLoadCA(Cert& cert, PKey& key);
Error ovpnIssueClient(const OVPNIssueRequest& req, OVPNIssued& out);
Error ovpnReadClientMaterial(std::string_view clientID, std::string& certPEM,
                             std::string& keyPEM);
void ovpnDeleteClientFiles(std::string_view clientID);
// False (and an empty record) when "ca.crt" cannot be read or parsed.
bool ovpnCAMetaFromDisk(OVPNCA& out);
Error ovpnGenerateStaticKey(std::string& out);

}  // namespace zyt::vpn

ZYT_JSON_EXTERN(zyt::vpn::OVPNPKIRequest);
