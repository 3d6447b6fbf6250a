#include "vpn/ovpn_crl.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/log.h"
#include "vpn/ovpn_ca.h"
#include "vpn/vpn_host.h"
#include "platform/json_codec.h"

namespace zyt::vpn {

namespace {

constexpr int64_t kSecond = 1000000000LL;

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
};

bool setTime(ASN1_TIME*& slot, int64_t unixSec) {
  slot = ASN1_TIME_set(nullptr, static_cast<time_t>(unixSec));
  return slot != nullptr;
}

}  // namespace

Error ovpnSignCRL(X509* ca, EVP_PKEY* key, const OVPNIndex& idx, int64_t number,
                  int64_t nowNanos, std::string& pem) {
  const int64_t now = nowNanos / kSecond;
  Crl crl(X509_CRL_new());
  if (!crl) return Error(ovpnSSLError());
  X509_CRL* c = crl.get();
  ASN1_TIME* thisUpdate = nullptr;
  bool ok = X509_CRL_set_version(c, 1) == 1 &&
            X509_CRL_set_issuer_name(c, X509_get_subject_name(ca)) == 1 &&
            setTime(thisUpdate, now - 10 * 60) && X509_CRL_set1_lastUpdate(c, thisUpdate) == 1 &&
            X509_CRL_set1_nextUpdate(c, X509_get0_notAfter(ca)) == 1;
  ASN1_TIME_free(thisUpdate);

  for (const auto& e : idx.entries) {
    if (!ok) break;
    if (!e.revoked) continue;
    if (auto end = text::parseRFC3339(e.not_after); end && *end < nowNanos - 24 * 3600 * kSecond) {
      continue;
    }
    Serial serial = ovpnSerialFromHex(e.serial_hex);
    if (!serial) continue;
    int64_t at = now;
    if (auto t = text::parseRFC3339(e.revoked_at)) at = *t / kSecond;
    X509_REVOKED* r = X509_REVOKED_new();
    ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(serial.get(), nullptr);
    ASN1_TIME* when = nullptr;
    ok = r != nullptr && sn != nullptr && X509_REVOKED_set_serialNumber(r, sn) == 1 &&
         setTime(when, at) && X509_REVOKED_set_revocationDate(r, when) == 1;
    ASN1_INTEGER_free(sn);
    ASN1_TIME_free(when);
    // Pushed in index order; the list is never sorted.
    if (ok) ok = X509_CRL_add0_revoked(c, r) == 1;
    if (!ok) X509_REVOKED_free(r);
  }

  if (ok) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, ca, nullptr, nullptr, c, 0);
    X509_EXTENSION* aki = X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid");
    ok = aki != nullptr && X509_CRL_add_ext(c, aki, -1) == 1;
    X509_EXTENSION_free(aki);
  }
  if (ok) {
    ASN1_INTEGER* n = ASN1_INTEGER_new();
    ok = n != nullptr && ASN1_INTEGER_set_int64(n, number) == 1 &&
         X509_CRL_add1_ext_i2d(c, NID_crl_number, n, 0, 0) == 1;
    ASN1_INTEGER_free(n);
  }
  if (!ok || X509_CRL_sign(c, key, ovpnDigestFor(key)) <= 0) return Error(ovpnSSLError());

  std::unique_ptr<BIO, StoreFree> b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509_CRL(b.get(), c) != 1) return Error(ovpnSSLError());
  char* data = nullptr;
  const long len = BIO_get_mem_data(b.get(), &data);
  pem.assign(data, static_cast<size_t>(std::max(len, 0L)));
  return {};
}

Error ovpnRebuildCRLLocked() {
  Cert ca;
  PKey key;
  if (auto err = ovpnLoadCA(ca, key)) return err;
  OVPNIndex idx;
  if (auto err = ovpnReadIndex(idx)) return err;
  const int64_t now = host().ovpnNow();
  // The number is spent before signing, so no two lists ever share one.
  idx.crl_number++;
  if (auto err = ovpnWriteIndex(idx)) return err;
  std::string pem;
  if (auto err = ovpnSignCRL(ca.get(), key.get(), idx, idx.crl_number, now, pem)) {
    return wrapError("sign CRL", err);
  }
  return ovpnWritePublicFile(ovpnCRLPath(), pem);
}

Error ovpnRebuildCRL() {
  std::lock_guard lock(ovpnPKILock());
  return ovpnRebuildCRLLocked();
}

Error ovpnRevokeClient(std::string_view clientID, std::string& serialHex) {
  std::lock_guard lock(ovpnPKILock());
  serialHex.clear();
  OVPNIndex idx;
  if (auto err = ovpnReadIndex(idx)) return err;
  bool found = false;
  const std::string now = ovpnTimeText(host().ovpnNow() / kSecond);
  for (auto& e : idx.entries) {
    if (e.kind != "client" || e.client_id != clientID) continue;
    if (!e.revoked) {
      e.revoked = true;
      e.revoked_at = now;
    }
    serialHex = e.serial_hex;
    found = true;
  }
  if (!found) return errorf("no issued certificate found for client {}", text::quote(clientID));
  if (auto err = ovpnWriteIndex(idx)) {
    serialHex.clear();
    return err;
  }
  if (auto err = ovpnRebuildCRLLocked()) {
    return wrapError("revoked, but the CRL could not be rebuilt", err);
  }
  return {};
}

Error ovpnCRLInfo(OVPNCRLInfo& out) {
  std::string text;
  if (auto err = readFile(ovpnCRLPath(), text)) return err;
  std::unique_ptr<BIO, StoreFree> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  const bool pem = in && PEM_read_bio(in.get(), &name, &header, &der, &len) == 1;
  ERR_clear_error();
  if (!pem) return Error("crl.pem is not PEM");
  const unsigned char* p = der;
  Crl crl(d2i_X509_CRL(nullptr, &p, len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (!crl) return Error("x509: " + ovpnSSLError());

  OVPNCRLInfo info;
  if (auto* n = static_cast<ASN1_INTEGER*>(
          X509_CRL_get_ext_d2i(crl.get(), NID_crl_number, nullptr, nullptr))) {
    int64_t v = 0;
    if (ASN1_INTEGER_get_int64(&v, n) == 1) info.number = v;
    ASN1_INTEGER_free(n);
  }
  ERR_clear_error();
  const int64_t thisUpdate = ovpnASN1Seconds(X509_CRL_get0_lastUpdate(crl.get()));
  const int64_t next = ovpnASN1Seconds(X509_CRL_get0_nextUpdate(crl.get()));
  info.this_update = ovpnTimeText(thisUpdate);
  info.not_after = ovpnTimeText(next);
  const int64_t now = host().ovpnNow();
  const double hours = static_cast<double>(next * kSecond - now) / (3600.0 * kSecond);
  info.days_left = static_cast<int64_t>(hours / 24);
  info.expired = now > next * kSecond;
  const auto* revoked = X509_CRL_get_REVOKED(crl.get());
  info.revoked_count = revoked != nullptr ? sk_X509_REVOKED_num(revoked) : 0;
  out = info;
  return {};
}

Error ovpnVerifyChain(std::string_view leafPEM, std::string_view caPEM, OVPNUsage usage) {
  Cert leaf;
  if (auto err = ovpnParseCertPEM(leafPEM, leaf)) return err;
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<BIO, StoreFree> in(BIO_new_mem_buf(caPEM.data(), static_cast<int>(caPEM.size())));
  int count = 0;
  while (X509* c = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store.get(), c);
    X509_free(c);
    ++count;
  }
  ERR_clear_error();
  if (count == 0) return Error("CA PEM contained no certificate");
  std::unique_ptr<X509_STORE_CTX, StoreFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr) != 1) {
    return Error(ovpnSSLError());
  }
  X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(host().ovpnNow() / kSecond));
  X509_STORE_CTX_set_purpose(ctx.get(), usage == OVPNUsage::ServerAuth ? X509_PURPOSE_SSL_SERVER
                                                                         : X509_PURPOSE_SSL_CLIENT);
  if (X509_verify_cert(ctx.get()) != 1) {
    ERR_clear_error();
    return Error(std::string("x509: ") +
                 X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }
  return {};
}

Error ovpnPKIHealth() {
  std::string caPEM, serverPEM;
  if (readFile(ovpnCACertPath(), caPEM)) return Error(std::string(errOVPNNoCA));
  if (readFile(ovpnServerCertPath(), serverPEM)) {
    return Error("the server certificate is missing — regenerate the PKI");
  }
  if (auto err = ovpnVerifyChain(serverPEM, caPEM, OVPNUsage::ServerAuth)) {
    return errorf(
        "the server certificate does not match the certificate authority ({}) — regenerate the "
        "PKI",
        err.message());
  }
  return {};
}

void repairOpenVPNPermissions() {
  struct stat st {};
  if (::stat(ovpnPKIDir().c_str(), &st) != 0) return;
  for (const std::string& dir : {ovpnStateDir(), ovpnPKIDir(), ovpnClientDir()}) {
    if (::stat(dir.c_str(), &st) != 0) continue;
    const mode_t perm = st.st_mode & 0777;
    if (perm != 0700 && !chmodFile(dir, 0700)) {
      logf("openvpn-pki: tightened {} from {:#o} to 0700", dir, perm);
    }
  }
  std::vector<std::string> keys = {ovpnCAKeyPath(), ovpnServerKeyPath(), ovpnTLSCryptPath(),
                                   ovpnIndexPath()};
  std::vector<std::string> names;
  if (!readDir(ovpnClientDir(), names)) {
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (n.size() > 3 && n.ends_with(".key")) keys.push_back(ovpnClientDir() + "/" + n);
    }
  }
  for (const auto& path : keys) {
    if (::stat(path.c_str(), &st) != 0) continue;
    const mode_t perm = st.st_mode & 0777;
    if (perm != 0600 && !chmodFile(path, 0600)) {
      logf("openvpn-pki: tightened {} from {:#o} to 0600 (private key must not be readable)",
           path, perm);
    }
  }
  OVPNCRLInfo info;
  if (!ovpnCRLInfo(info) && !info.expired) return;
  if (!ovpnCAExists()) return;
  if (auto err = ovpnRebuildCRL()) {
    logf("openvpn-pki: could not rebuild the CRL: {}", err.message());
  } else {
    logLine("openvpn-pki: rebuilt a missing or expired CRL — an expired CRL rejects every client");
  }
}

}  // namespace zyt::vpn

ZYT_JSON_INSTANTIATE(zyt::vpn::OVPNCRLInfo);
