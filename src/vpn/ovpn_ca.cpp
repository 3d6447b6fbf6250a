#include "vpn/ovpn_ca.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "vpn/ovpn_crl.h"
#include "vpn/vpn_host.h"
#include "platform/json_codec.h"

namespace zyt::vpn {

namespace {

constexpr int64_t kBackdate = 10 * 60;
constexpr int64_t kSecond = 1000000000LL;

enum class Profile { Authority, Server, Client };

// The same wall-clock time `days` calendar days later, in local time.
bool addDays(int64_t unixSec, int64_t days, int64_t& out) {
  // Beyond this a bound passes year 9999, which no certificate time can hold.
  if (days > 3000000) return false;
  const time_t t = static_cast<time_t>(unixSec);
  struct tm lt {};
  if (localtime_r(&t, &lt) == nullptr) return false;
  lt.tm_mday += static_cast<int>(days);
  lt.tm_isdst = -1;
  const time_t r = mktime(&lt);
  if (r == static_cast<time_t>(-1) || lt.tm_year + 1900 > 9999) return false;
  out = static_cast<int64_t>(r);
  return true;
}

// Printable characters keep PrintableString, the rest UTF8String.
int stringTypeFor(std::string_view s) {
  for (unsigned char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) !=
                        std::string_view::npos;
    if (!ok) return V_ASN1_UTF8STRING;
  }
  return V_ASN1_PRINTABLESTRING;
}

bool addNameEntry(X509_NAME* name, int nid, std::string_view value) {
  return X509_NAME_add_entry_by_NID(name, nid, stringTypeFor(value),
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

bool addExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

struct CertTemplate {
  Profile profile;
  std::string cn;
  std::vector<std::string> org;
  std::vector<std::string> country;
  const BIGNUM* serial;
  int64_t notBefore;
  int64_t notAfter;
  EVP_PKEY* subjectKey;
  X509* issuer;  // null: self-signed
  EVP_PKEY* signKey;
  std::vector<std::string> dns;
  std::vector<net::IP> ips;
};

Error createCert(const CertTemplate& s, Cert& out) {
  Cert c(X509_new());
  if (!c) return Error(ovpnSSLError());
  X509* x = c.get();
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(s.serial, nullptr);
  bool ok = serial != nullptr && X509_set_version(x, 2) == 1 &&
            X509_set_serialNumber(x, serial) == 1;
  ASN1_INTEGER_free(serial);
  ok = ok && ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(s.notBefore)) != nullptr &&
       ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(s.notAfter)) != nullptr;
  X509_NAME* subject = X509_get_subject_name(x);
  for (const auto& v : s.country) ok = ok && addNameEntry(subject, NID_countryName, v);
  for (const auto& v : s.org) ok = ok && addNameEntry(subject, NID_organizationName, v);
  ok = ok && addNameEntry(subject, NID_commonName, s.cn);
  ok = ok && X509_set_issuer_name(x, s.issuer != nullptr ? X509_get_subject_name(s.issuer)
                                                         : subject) == 1;
  ok = ok && X509_set_pubkey(x, s.subjectKey) == 1;
  if (!ok) return Error(ovpnSSLError());

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, s.issuer != nullptr ? s.issuer : x, x, nullptr, nullptr, 0);
  switch (s.profile) {
    case Profile::Authority:
      ok = addExt(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign") &&
           addExt(x, &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
           addExt(x, &ctx, NID_subject_key_identifier, "hash");
      break;
    case Profile::Server:
      ok = addExt(x, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
           addExt(x, &ctx, NID_ext_key_usage, "serverAuth") &&
           addExt(x, &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
           addExt(x, &ctx, NID_authority_key_identifier, "keyid");
      break;
    case Profile::Client:
      ok = addExt(x, &ctx, NID_key_usage, "critical,digitalSignature") &&
           addExt(x, &ctx, NID_ext_key_usage, "clientAuth") &&
           addExt(x, &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
           addExt(x, &ctx, NID_authority_key_identifier, "keyid");
      break;
  }
  // Both come from checked values: a host-name pattern match or a parsed address.
  if (ok && !s.dns.empty()) ok = addExt(x, &ctx, NID_subject_alt_name, "DNS:" + s.dns.front());
  if (ok && !s.ips.empty()) ok = addExt(x, &ctx, NID_subject_alt_name, "IP:" + s.ips.front().str());
  if (!ok) return Error(ovpnSSLError());
  if (X509_sign(x, s.signKey, ovpnDigestFor(s.signKey)) <= 0) return Error(ovpnSSLError());
  out = std::move(c);
  return {};
}

bool hasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

std::string withDefault(std::string_view v, std::string_view def) {
  const std::string_view t = text::trimSpace(v);
  return std::string(t.empty() ? def : t);
}

std::string firstEntry(X509_NAME* name, int nid) {
  const int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)) : "";
  OPENSSL_free(utf8);
  return out;
}

std::string serialOf(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  std::string s = bn != nullptr ? ovpnSerialHex(bn) : "";
  BN_free(bn);
  return s;
}

}  // namespace

Error ovpnGenerateStaticKey(std::string& out) {
  unsigned char key[256];
  if (RAND_bytes(key, sizeof key) != 1) return Error("random source: " + ovpnSSLError());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s =
      "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n";
  for (size_t i = 0; i < sizeof key; ++i) {
    s += kHex[key[i] >> 4];
    s += kHex[key[i] & 15];
    if (i % 16 == 15) s += '\n';
  }
  s += "-----END OpenVPN Static key V1-----\n";
  OPENSSL_cleanse(key, sizeof key);
  out = std::move(s);
  return {};
}

Error ovpnLoadCA(Cert& cert, PKey& key) {
  std::string certPEM, keyPEM;
  if (readFile(ovpnCACertPath(), certPEM) || readFile(ovpnCAKeyPath(), keyPEM)) {
    return Error(std::string(errOVPNNoCA));
  }
  if (auto err = ovpnParseCertPEM(certPEM, cert)) {
    return wrapError("CA certificate is unreadable", err);
  }
  if (auto err = ovpnParseKeyPEM(keyPEM, key)) {
    return wrapError("CA private key is unreadable", err);
  }
  return {};
}

Error ovpnGeneratePKI(const OVPNPKIRequest& req, OVPNPKIResult& out) {
  std::lock_guard lock(ovpnPKILock());
  const bool replacing = ovpnCAExists();
  if (replacing && !req.confirm_replace) return Error(std::string(errOVPNCAExists));

  const std::string caCN = withDefault(req.cn, "ZYT OS OpenVPN CA");
  const std::string serverCN = withDefault(req.server_cn, "zyt-openvpn-server");
  const int64_t validDays = req.valid_days < 1 ? 3650 : req.valid_days;
  const int64_t serverDays = req.server_valid_days <= 0 ? 1095 : req.server_valid_days;
  if (!req.country.empty() && req.country.size() != 2) {
    return errorf("country must be a 2-letter code, got {}", text::quote(req.country));
  }
  if (hasLineBreak(caCN) || hasLineBreak(req.org) || hasLineBreak(serverCN)) {
    return Error("subject fields must not contain line breaks");
  }
  PKey caKey;
  if (auto err = ovpnGenerateKey(req.key_type, req.curve, req.rsa_bits, caKey)) return err;

  // What the replacement invalidates; an index that cannot be decoded stops
  // it here, before anything changed.
  std::vector<std::string> invalidated;
  if (replacing) {
    OVPNIndex old;
    if (auto err = ovpnReadIndex(old)) return err;
    for (const auto& e : old.entries) {
      if (e.kind == "client" && !e.client_id.empty()) invalidated.push_back(e.client_id);
    }
  }

  const int64_t nowNanos = host().ovpnNow();
  const int64_t now = nowNanos / kSecond;
  const int64_t notBefore = now - kBackdate;
  int64_t caEnd = 0, serverEnd = 0;
  if (!addDays(now, validDays, caEnd)) {
    return Error("create CA certificate: the validity ends beyond the year 9999");
  }
  if (!addDays(now, serverDays, serverEnd)) {
    return Error("create server certificate: the validity ends beyond the year 9999");
  }

  OVPNIndex idx;
  idx.entries.markNonNil();
  Serial caSerial;
  if (auto err = ovpnUniqueSerial(idx, caSerial)) return err;
  Cert caCert;
  if (auto err = createCert({.profile = Profile::Authority,
                             .cn = caCN,
                             .org = ovpnNonEmpty(req.org),
                             .country = ovpnNonEmpty(req.country),
                             .serial = caSerial.get(),
                             .notBefore = notBefore,
                             .notAfter = caEnd,
                             .subjectKey = caKey.get(),
                             .issuer = nullptr,
                             .signKey = caKey.get(),
                             .dns = {},
                             .ips = {}},
                            caCert)) {
    return wrapError("create CA certificate", err);
  }
  const std::string caCertPEM = ovpnCertPEM(caCert.get());
  const std::string caKeyPEM = ovpnKeyPEM(caKey.get());
  idx.entries.push_back({.serial_hex = ovpnSerialHex(caSerial.get()),
                         .kind = "ca",
                         .name = caCN,
                         .client_id = "",
                         .not_after = ovpnTimeText(caEnd),
                         .revoked = false,
                         .revoked_at = ""});

  OVPNCA ca;
  ca.created = true;
  ca.cn = caCN;
  ca.org = req.org;
  ca.country = req.country;
  ca.key_type = ovpnKeyTypeOf(caKey.get());
  ca.curve = ovpnCurveOf(caKey.get());
  ca.rsa_bits = ovpnBitsOf(caKey.get());
  ca.valid_days = validDays;
  ca.not_before = ovpnTimeText(notBefore);
  ca.not_after = ovpnTimeText(caEnd);
  ca.fingerprint = ovpnCertFingerprint(caCert.get());
  ca.serial_hex = ovpnSerialHex(caSerial.get());
  ca.next_serial = 3;
  ca.crl_number = 1;

  Serial serverSerial;
  if (auto err = ovpnUniqueSerial(idx, serverSerial)) return err;
  std::vector<std::string> dns;
  std::vector<net::IP> ips;
  ovpnSANsFromEndpoint(req.endpoint, dns, ips);
  PKey serverKey;
  if (auto err = ovpnGenerateKey(req.key_type, req.curve, req.rsa_bits, serverKey)) return err;
  Cert serverCert;
  if (auto err = createCert({.profile = Profile::Server,
                             .cn = serverCN,
                             .org = ovpnNonEmpty(req.org),
                             .country = {},
                             .serial = serverSerial.get(),
                             .notBefore = notBefore,
                             .notAfter = serverEnd,
                             .subjectKey = serverKey.get(),
                             .issuer = caCert.get(),
                             .signKey = caKey.get(),
                             .dns = dns,
                             .ips = ips},
                            serverCert)) {
    return wrapError("create server certificate", err);
  }
  idx.entries.push_back({.serial_hex = ovpnSerialHex(serverSerial.get()),
                         .kind = "server",
                         .name = serverCN,
                         .client_id = "",
                         .not_after = ovpnTimeText(serverEnd),
                         .revoked = false,
                         .revoked_at = ""});
  OVPNServerCert sc{.created = true,
                    .cn = serverCN,
                    .not_after = ovpnTimeText(serverEnd),
                    .fingerprint = ovpnCertFingerprint(serverCert.get()),
                    .serial_hex = ovpnSerialHex(serverSerial.get())};

  std::string staticKey;
  if (auto err = ovpnGenerateStaticKey(staticKey)) return err;

  // The first list consumes number 2, as a rebuild right after writing an
  // index at 1 would.
  idx.crl_number = 2;
  std::string crlPEM;
  if (auto err = ovpnSignCRL(caCert.get(), caKey.get(), idx, idx.crl_number, nowNanos, crlPEM)) {
    return wrapError("create initial CRL", err);
  }

  if (auto err = ovpnMkdirSecure(ovpnStateDir())) return err;
  if (auto err = ovpnMkdirSecure(ovpnPKIDir())) return err;
  if (auto err = ovpnMkdirSecure(ovpnClientDir())) return err;
  if (auto err = ovpnWriteSecretFile(ovpnCAKeyPath(), caKeyPEM)) return err;
  if (auto err = ovpnWriteSecretFile(ovpnServerKeyPath(), ovpnKeyPEM(serverKey.get()))) return err;
  if (auto err = ovpnWriteSecretFile(ovpnTLSCryptPath(), staticKey)) return err;
  if (auto err = ovpnWritePublicFile(ovpnCACertPath(), caCertPEM)) return err;
  if (auto err = ovpnWritePublicFile(ovpnServerCertPath(), ovpnCertPEM(serverCert.get()))) {
    return err;
  }
  if (auto err = ovpnWriteIndex(idx)) return err;
  if (auto err = ovpnWritePublicFile(ovpnCRLPath(), crlPEM)) return err;
  for (const auto& id : invalidated) ovpnDeleteClientFiles(id);

  OVPNCRLInfo info;
  if (!ovpnCRLInfo(info)) {
    ca.crl_number = info.number;
    ca.crl_not_after = info.not_after;
  }
  out = OVPNPKIResult{};
  out.ca = std::move(ca);
  out.serverCert = std::move(sc);
  out.tlsKeyCreated = true;
  out.invalidatedClients = std::move(invalidated);
  if (replacing) {
    out.warning = fmt::format(
        "the certificate authority was replaced: {} client certificate(s) were invalidated and "
        "must be re-issued",
        out.invalidatedClients.size());
  }
  return {};
}

Error ovpnIssueClient(const OVPNIssueRequest& req, OVPNIssued& out) {
  std::lock_guard lock(ovpnPKILock());
  const std::string name(text::trimSpace(req.name));
  if (!ovpnValidClientName(name)) {
    return errorf(
        "invalid client name {} — use letters, digits, spaces, dot, underscore or hyphen (max 63)",
        text::quote(name));
  }
  const int64_t nowNanos = host().ovpnNow();
  const std::string id =
      req.clientID.empty() ? "ovpnc_" + std::to_string(nowNanos) : req.clientID;
  if (!ovpnValidFileID(id)) return errorf("invalid client id {}", text::quote(id));

  Cert caCert;
  PKey caKey;
  if (auto err = ovpnLoadCA(caCert, caKey)) return err;
  OVPNIndex idx;
  if (auto err = ovpnReadIndex(idx)) return err;
  for (const auto& e : idx.entries) {
    if (e.kind == "client" && !e.revoked && text::equalFold(e.name, name)) {
      return errorf("a client named {} already exists", text::quote(name));
    }
  }
  Serial serial;
  if (auto err = ovpnUniqueSerial(idx, serial)) return err;
  PKey key;
  if (auto err = ovpnGenerateKey(ovpnKeyTypeOf(caKey.get()), ovpnCurveOf(caKey.get()),
                                 ovpnBitsOf(caKey.get()), key)) {
    return err;
  }
  const int64_t now = nowNanos / kSecond;
  const int64_t days = req.validDays <= 0 ? 365 : req.validDays;
  const int64_t caEnd = ovpnASN1Seconds(X509_get0_notAfter(caCert.get()));
  int64_t end = 0;
  if (!addDays(now, days, end) || end > caEnd) end = caEnd;

  Cert cert;
  if (auto err = createCert({.profile = Profile::Client,
                             .cn = name,
                             .org = {},
                             .country = {},
                             .serial = serial.get(),
                             .notBefore = now - kBackdate,
                             .notAfter = end,
                             .subjectKey = key.get(),
                             .issuer = caCert.get(),
                             .signKey = caKey.get(),
                             .dns = {},
                             .ips = {}},
                            cert)) {
    return wrapError("create client certificate", err);
  }
  const std::string certPEM = ovpnCertPEM(cert.get());
  const std::string keyPEM = ovpnKeyPEM(key.get());
  if (auto err = ovpnMkdirSecure(ovpnClientDir())) return err;
  if (auto err = ovpnWriteSecretFile(ovpnClientKeyPath(id), keyPEM)) return err;
  if (auto err = ovpnWritePublicFile(ovpnClientCertPath(id), certPEM)) return err;

  const std::string serialHex = ovpnSerialHex(serial.get());
  idx.entries.push_back({.serial_hex = serialHex,
                         .kind = "client",
                         .name = name,
                         .client_id = id,
                         .not_after = ovpnTimeText(end),
                         .revoked = false,
                         .revoked_at = ""});
  if (auto err = ovpnWriteIndex(idx)) return err;

  out = OVPNIssued{};
  out.meta.id = id;
  out.meta.name = name;
  out.meta.email = req.email;
  out.meta.serial_hex = serialHex;
  out.meta.fingerprint = ovpnCertFingerprint(cert.get());
  out.meta.created_at = ovpnTimeText(now);
  out.meta.not_after = ovpnTimeText(end);
  out.meta.revoked = false;
  out.meta.enabled = true;
  out.certPEM = certPEM;
  out.keyPEM = keyPEM;
  return {};
}

Error ovpnReadClientMaterial(std::string_view clientID, std::string& certPEM,
                             std::string& keyPEM) {
  if (!ovpnValidFileID(clientID)) return errorf("invalid client id {}", text::quote(clientID));
  if (auto err = readFile(ovpnClientCertPath(clientID), certPEM)) {
    return wrapError("client certificate is missing", err);
  }
  if (auto err = readFile(ovpnClientKeyPath(clientID), keyPEM)) {
    return wrapError("client private key is missing", err);
  }
  return {};
}

void ovpnDeleteClientFiles(std::string_view clientID) {
  if (!ovpnValidFileID(clientID)) return;
  (void)removeFile(ovpnClientCertPath(clientID));
  (void)removeFile(ovpnClientKeyPath(clientID));
}

bool ovpnCAMetaFromDisk(OVPNCA& out) {
  out = OVPNCA{};
  std::string pem;
  Cert cert;
  if (readFile(ovpnCACertPath(), pem) || ovpnParseCertPEM(pem, cert)) return false;
  X509* x = cert.get();
  OVPNCA ca;
  ca.created = true;
  X509_NAME* subject = X509_get_subject_name(x);
  ca.cn = firstEntry(subject, NID_commonName);
  ca.org = firstEntry(subject, NID_organizationName);
  ca.country = firstEntry(subject, NID_countryName);
  EVP_PKEY* pub = X509_get0_pubkey(x);
  if (pub != nullptr && EVP_PKEY_get_base_id(pub) == EVP_PKEY_EC) {
    ca.key_type = "ec";
    ca.curve = ovpnCurveOf(pub);
  } else if (pub != nullptr && EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA) {
    ca.key_type = "rsa";
    ca.rsa_bits = ovpnBitsOf(pub);
  }
  const int64_t nb = ovpnASN1Seconds(X509_get0_notBefore(x));
  const int64_t na = ovpnASN1Seconds(X509_get0_notAfter(x));
  ca.valid_days = (na - nb) / 86400;
  ca.not_before = ovpnTimeText(nb);
  ca.not_after = ovpnTimeText(na);
  ca.fingerprint = ovpnCertFingerprint(x);
  ca.serial_hex = serialOf(x);
  OVPNCRLInfo info;
  if (!ovpnCRLInfo(info)) {
    ca.crl_number = info.number;
    ca.crl_not_after = info.not_after;
  }
  out = std::move(ca);
  return true;
}

}  // namespace zyt::vpn

ZYT_JSON_INSTANTIATE(zyt::vpn::OVPNPKIRequest);
