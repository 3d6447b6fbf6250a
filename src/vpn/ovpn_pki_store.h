#pragma once
// Where the OpenVPN key material lives, how each file of it is written, the
// certificate index, and the helpers every certificate operation shares:
// keys, PEM, serials, fingerprints, the server's alternative name and the
// client name and file-id checks.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/error.h"
#include "platform/netaddr.h"
#include "platform/json.h"

namespace zyt::vpn {

namespace detail {
struct SslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
}  // namespace detail
using PKey = std::unique_ptr<EVP_PKEY, detail::SslFree>;
using Cert = std::unique_ptr<X509, detail::SslFree>;
using Crl = std::unique_ptr<X509_CRL, detail::SslFree>;
using Serial = std::unique_ptr<BIGNUM, detail::SslFree>;

// Serialises every write of the key material. Taken after wgLock, never
// before (rank 2 in platform/guarded.h).
std::mutex& ovpnPKILock();

std::string ovpnStateDir();
std::string ovpnPKIDir();
std::string ovpnClientDir();
std::string ovpnCACertPath();
std::string ovpnCAKeyPath();
std::string ovpnServerCertPath();
std::string ovpnServerKeyPath();
std::string ovpnTLSCryptPath();
std::string ovpnCRLPath();
std::string ovpnIndexPath();
// The id goes through ovpnSafeFileID, so the path stays inside the clients directory.
std::string ovpnClientCertPath(std::string_view clientID);
std::string ovpnClientKeyPath(std::string_view clientID);

bool ovpnCAExists();
bool ovpnServerCertExists();
bool ovpnTLSKeyExists();

// Creates the directory (and missing parents) 0700, then sets 0700 anyway.
Error ovpnMkdirSecure(const std::string& dir);
// Both replace the file whole through a sibling and a rename; a secret
// sibling is 0600 before its first byte.
Error ovpnWriteSecretFile(const std::string& path, std::string_view data);
Error ovpnWritePublicFile(const std::string& path, std::string_view data);

struct OVPNIndexEntry {
  std::string serial_hex;
  std::string kind;  // "ca", "server" or "client"
  std::string name;
  std::string client_id;
  std::string not_after;
  bool revoked = false;
  std::string revoked_at;

  static constexpr std::string_view jsonName = "ovpnIndexEntry";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("serial_hex", &OVPNIndexEntry::serial_hex),
                      field("kind", &OVPNIndexEntry::kind),
                      field("name", &OVPNIndexEntry::name),
                      field("client_id", &OVPNIndexEntry::client_id, kOmitEmpty),
                      field("not_after", &OVPNIndexEntry::not_after),
                      field("revoked", &OVPNIndexEntry::revoked),
                      field("revoked_at", &OVPNIndexEntry::revoked_at, kOmitEmpty)};
  }
};

struct OVPNIndex {
  int64_t crl_number = 1;
  json::Slice<OVPNIndexEntry> entries;

  static constexpr std::string_view jsonName = "ovpnIndex";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("crl_number", &OVPNIndex::crl_number),
                      field("entries", &OVPNIndex::entries)};
  }
};

// A missing or unreadable file is the empty index; one that does not decode
// is logged and refused, never taken as empty.
Error ovpnReadIndex(OVPNIndex& out);
std::string ovpnEncodeIndex(const OVPNIndex& idx);
Error ovpnWriteIndex(const OVPNIndex& idx);

Error ovpnParseCertPEM(std::string_view pem, Cert& out);
Error ovpnParseKeyPEM(std::string_view pem, PKey& out);
std::string ovpnCertPEM(X509* cert);
std::string ovpnKeyPEM(EVP_PKEY* key);  // PKCS#8

// The OpenSSL group name ("secp384r1", "prime256v1", ...) of a curve spelling.
Error ovpnCurve(std::string_view curve, std::string& group);
Error ovpnGenerateKey(std::string_view keyType, std::string_view curve, int64_t rsaBits,
                      PKey& out);
// "rsa" for RSA keys, "ec" for any other; "P-256" etc. for EC keys, else "";
// the modulus length of RSA keys, else 0.
std::string ovpnKeyTypeOf(EVP_PKEY* key);
std::string ovpnCurveOf(EVP_PKEY* key);
int64_t ovpnBitsOf(EVP_PKEY* key);
// The digest signatures by this key use: by curve for EC, SHA-256 for RSA,
// none (the key's own) for Ed25519.
const EVP_MD* ovpnDigestFor(EVP_PKEY* key);

Error ovpnRandomSerial(Serial& out);
Error ovpnUniqueSerial(const OVPNIndex& idx, Serial& out);
std::string ovpnSerialHex(const BIGNUM* serial);
Serial ovpnSerialFromHex(std::string_view text);  // null when not hexadecimal

std::string ovpnFingerprint(std::string_view der);
std::string ovpnCertFingerprint(X509* cert);

// At most one of the two lists is non-empty.
void ovpnSANsFromEndpoint(std::string_view endpoint, std::vector<std::string>& dns,
                          std::vector<net::IP>& ips);
std::vector<std::string> ovpnNonEmpty(std::string_view value);

bool ovpnValidClientName(std::string_view name);
bool ovpnValidFileID(std::string_view id);
std::string ovpnSafeFileID(std::string_view id);

// Unix seconds as "2026-12-14T14:40:05Z".
std::string ovpnTimeText(int64_t unixSec);
// An ASN.1 time as Unix seconds.
int64_t ovpnASN1Seconds(const ASN1_TIME* t);
// The text of the most recent OpenSSL failure (the queue is emptied).
std::string ovpnSSLError();

}  // namespace zyt::vpn

ZYT_JSON_EXTERN(zyt::vpn::OVPNIndexEntry);
ZYT_JSON_EXTERN(zyt::vpn::OVPNIndex);
