#include "vpn/ovpn_pki_store.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/sha256.h"
#include "vpn/ovpn_checks.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/json_codec.h"

namespace zyt::vpn {

std::mutex& ovpnPKILock() {
  static std::mutex mu;
  return mu;
}

std::string ovpnStateDir() { return sysPath("/var/lib/zyt/openvpn"); }
std::string ovpnPKIDir() { return ovpnStateDir() + "/pki"; }
std::string ovpnClientDir() { return ovpnPKIDir() + "/clients"; }
std::string ovpnCACertPath() { return ovpnPKIDir() + "/ca.crt"; }
std::string ovpnCAKeyPath() { return ovpnPKIDir() + "/ca.key"; }
std::string ovpnServerCertPath() { return ovpnPKIDir() + "/server.crt"; }
std::string ovpnServerKeyPath() { return ovpnPKIDir() + "/server.key"; }
std::string ovpnTLSCryptPath() { return ovpnPKIDir() + "/tls-crypt.key"; }
std::string ovpnCRLPath() { return ovpnPKIDir() + "/crl.pem"; }
std::string ovpnIndexPath() { return ovpnPKIDir() + "/index.json"; }
std::string ovpnClientCertPath(std::string_view clientID) {
  return ovpnClientDir() + "/" + ovpnSafeFileID(clientID) + ".crt";
}
std::string ovpnClientKeyPath(std::string_view clientID) {
  return ovpnClientDir() + "/" + ovpnSafeFileID(clientID) + ".key";
}

namespace {

bool nonEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

std::string bioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The first PEM block of the text, whatever its label.
bool firstPEMBlock(std::string_view pem, std::string& der) {
  Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const bool ok = in && PEM_read_bio(in.get(), &name, &header, &data, &len) == 1;
  if (ok) der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();
  return ok;
}

}  // namespace

std::string ovpnSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool ovpnCAExists() { return nonEmptyFile(ovpnCACertPath()) && nonEmptyFile(ovpnCAKeyPath()); }
bool ovpnServerCertExists() { return nonEmptyFile(ovpnServerCertPath()); }
bool ovpnTLSKeyExists() { return nonEmptyFile(ovpnTLSCryptPath()); }

Error ovpnMkdirSecure(const std::string& dir) {
  if (auto err = mkdirAll(dir, 0700)) return err;
  return chmodFile(dir, 0700);
}

Error ovpnWriteSecretFile(const std::string& path, std::string_view data) {
  if (auto err = ovpnMkdirSecure(parentOf(path))) return err;
  return replaceFile(path, data, {.mode = 0600});
}

Error ovpnWritePublicFile(const std::string& path, std::string_view data) {
  if (auto err = ovpnMkdirSecure(parentOf(path))) return err;
  return replaceFile(path, data, {.mode = 0644});
}

Error ovpnReadIndex(OVPNIndex& out) {
  out = OVPNIndex{};
  out.entries.markNonNil();
  std::string text;
  if (readFile(ovpnIndexPath(), text)) return {};
  OVPNIndex idx;
  if (auto err = json::unmarshal(text, idx)) {
    logf("openvpn-pki: index.json is unreadable ({}) — refusing to treat it as empty",
         err.message());
    return err;
  }
  if (idx.crl_number < 1) idx.crl_number = 1;
  idx.entries.markNonNil();
  out = std::move(idx);
  return {};
}

std::string ovpnEncodeIndex(const OVPNIndex& idx) { return json::marshalIndent(idx) + "\n"; }

Error ovpnWriteIndex(const OVPNIndex& idx) {
  return ovpnWriteSecretFile(ovpnIndexPath(), ovpnEncodeIndex(idx));
}

Error ovpnParseCertPEM(std::string_view pem, Cert& out) {
  std::string der;
  if (!firstPEMBlock(pem, der)) return Error("not a PEM certificate");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Cert c(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!c) return Error("x509: " + ovpnSSLError());
  out = std::move(c);
  return {};
}

Error ovpnParseKeyPEM(std::string_view pem, PKey& out) {
  std::string der;
  if (!firstPEMBlock(pem, der)) return Error("not a PEM private key");
  const auto* base = reinterpret_cast<const unsigned char*>(der.data());
  const long len = static_cast<long>(der.size());

  const unsigned char* p = base;
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
  std::string pkcs8Error;
  if (info != nullptr) {
    PKey k(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    if (k) {
      const int id = EVP_PKEY_get_base_id(k.get());
      if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC && id != EVP_PKEY_ED25519) {
        return Error("private key cannot sign");
      }
      out = std::move(k);
      return {};
    }
  }
  pkcs8Error = "x509: failed to parse private key: " + ovpnSSLError();
  for (int type : {EVP_PKEY_EC, EVP_PKEY_RSA}) {
    p = base;
    PKey k(d2i_PrivateKey(type, nullptr, &p, len));
    if (k) {
      ERR_clear_error();
      out = std::move(k);
      return {};
    }
  }
  ERR_clear_error();
  return Error(pkcs8Error);
}

std::string ovpnCertPEM(X509* cert) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), cert);
  return bioText(b.get());
}

std::string ovpnKeyPEM(EVP_PKEY* key) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(b.get());
}

Error ovpnCurve(std::string_view curve, std::string& group) {
  std::string n;
  for (char c : text::toUpper(text::trimSpace(curve))) {
    if (c != '-' && c != '_') n += c;
  }
  if (n.empty() || n == "P384" || n == "SECP384R1") {
    group = "secp384r1";
  } else if (n == "P256" || n == "SECP256R1" || n == "PRIME256V1") {
    group = "prime256v1";
  } else if (n == "P521" || n == "SECP521R1") {
    group = "secp521r1";
  } else {
    return errorf("unknown curve {} — use P-256, P-384 or P-521", text::quote(curve));
  }
  return {};
}

Error ovpnGenerateKey(std::string_view keyType, std::string_view curve, int64_t rsaBits,
                      PKey& out) {
  const std::string t = text::toLower(text::trimSpace(keyType));
  if (t.empty() || t == "ec" || t == "ecdsa") {
    std::string group;
    if (auto err = ovpnCurve(curve, group)) return err;
    PKey k(EVP_EC_gen(group.c_str()));
    if (!k) return Error("generate EC key: " + ovpnSSLError());
    out = std::move(k);
    return {};
  }
  if (t == "rsa") {
    if (rsaBits == 0) rsaBits = 2048;
    if (rsaBits != 2048 && rsaBits != 3072 && rsaBits != 4096) {
      return errorf("rsa key size {} is not allowed — use 2048, 3072 or 4096", rsaBits);
    }
    PKey k(EVP_RSA_gen(static_cast<unsigned>(rsaBits)));
    if (!k) return Error("generate RSA key: " + ovpnSSLError());
    out = std::move(k);
    return {};
  }
  if (t == "ed25519") {
    return Error(
        "ed25519 keys are not supported: OpenVPN 2.6 cannot negotiate them on the control "
        "channel, and the failure appears as an unexplained TLS error");
  }
  return errorf("unknown key type {} — use \"ec\" or \"rsa\"", text::quote(keyType));
}

std::string ovpnKeyTypeOf(EVP_PKEY* key) {
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? "rsa" : "ec";
}

std::string ovpnCurveOf(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return "";
  char name[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) !=
      1) {
    ERR_clear_error();
    return "";
  }
  const char* nist = EC_curve_nid2nist(OBJ_sn2nid(name));
  return nist != nullptr ? nist : "";
}

int64_t ovpnBitsOf(EVP_PKEY* key) {
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? EVP_PKEY_get_bits(key) : 0;
}

const EVP_MD* ovpnDigestFor(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return EVP_sha256();
    case EVP_PKEY_EC: {
      const std::string curve = ovpnCurveOf(key);
      if (curve == "P-384") return EVP_sha384();
      if (curve == "P-521") return EVP_sha512();
      return EVP_sha256();
    }
    default:
      return nullptr;
  }
}

Error ovpnRandomSerial(Serial& out) {
  for (int i = 0; i < 8; ++i) {
    unsigned char buf[16];
    if (RAND_bytes(buf, sizeof buf) != 1) return Error("random source: " + ovpnSSLError());
    Serial s(BN_bin2bn(buf, sizeof buf, nullptr));
    if (!s) return Error("serial: " + ovpnSSLError());
    if (!BN_is_zero(s.get())) {
      out = std::move(s);
      return {};
    }
  }
  return Error("the random source gave no non-zero certificate serial in 8 draws");
}

Error ovpnUniqueSerial(const OVPNIndex& idx, Serial& out) {
  std::set<std::string> used;
  for (const auto& e : idx.entries) used.insert(text::toLower(e.serial_hex));
  for (int i = 0; i < 16; ++i) {
    Serial s;
    if (auto err = ovpnRandomSerial(s)) return err;
    if (!used.count(ovpnSerialHex(s.get()))) {
      out = std::move(s);
      return {};
    }
  }
  return Error("could not find an unused certificate serial");
}

std::string ovpnSerialHex(const BIGNUM* serial) {
  char* hex = BN_bn2hex(serial);
  std::string s = hex != nullptr ? text::toLower(hex) : std::string();
  OPENSSL_free(hex);
  const auto first = s.find_first_not_of('0');
  return first == std::string::npos ? "0" : s.substr(first);
}

Serial ovpnSerialFromHex(std::string_view text) {
  const std::string s = text::toLower(text::trimSpace(text));
  if (s.empty() || s.find_first_not_of("0123456789abcdef") != std::string::npos) return nullptr;
  BIGNUM* bn = nullptr;
  if (BN_hex2bn(&bn, s.c_str()) == 0) return nullptr;
  return Serial(bn);
}

std::string ovpnFingerprint(std::string_view der) {
  const std::string hex = text::toUpper(sha256sum(der));
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += ':';
    out.append(hex, i, 2);
  }
  return out;
}

std::string ovpnCertFingerprint(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  std::string fp = n > 0 ? ovpnFingerprint({reinterpret_cast<char*>(der), static_cast<size_t>(n)})
                         : std::string();
  OPENSSL_free(der);
  return fp;
}

void ovpnSANsFromEndpoint(std::string_view endpoint, std::vector<std::string>& dns,
                          std::vector<net::IP>& ips) {
  dns.clear();
  ips.clear();
  const std::string_view ep = text::trimSpace(endpoint);
  if (ep.empty()) return;
  std::string host, port;
  if (net::splitHostPort(ep, host, port)) host = std::string(ep);
  host = std::string(text::trim(host, "[]"));
  if (auto ip = net::parseIP(host)) {
    ips.push_back(*ip);
  } else if (matchesWhole(ovpnHostnameRe(), host)) {
    dns.push_back(host);
  }
}

std::vector<std::string> ovpnNonEmpty(std::string_view value) {
  if (text::trimSpace(value).empty()) return {};
  return {std::string(value)};
}

bool ovpnValidClientName(std::string_view name) {
  if (!matchesWhole(ovpnClientNameRe(), name)) return false;
  if (name.back() == ' ' || name.find("..") != std::string_view::npos) return false;
  for (unsigned char c : name) {
    if (c < 32 || c == 127) return false;
  }
  return true;
}

bool ovpnValidFileID(std::string_view id) {
  return matchesWhole(ovpnFileIDRe(), id) && id.find("..") == std::string_view::npos;
}

std::string ovpnSafeFileID(std::string_view id) {
  if (ovpnValidFileID(id)) return std::string(id);
  return "invalid_" + sha256sum(id).substr(0, 16);
}

std::string ovpnTimeText(int64_t unixSec) {
  return text::formatRFC3339(unixSec * 1000000000LL, false);
}

int64_t ovpnASN1Seconds(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace zyt::vpn

ZYT_JSON_INSTANTIATE(zyt::vpn::OVPNIndexEntry);
ZYT_JSON_INSTANTIATE(zyt::vpn::OVPNIndex);
