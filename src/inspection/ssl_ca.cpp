#include "inspection/ssl_ca.h"

#include <sys/stat.h>

#include <fmt/core.h>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/tools.h"

namespace zyt::inspection {

namespace {

// openssl's "name=value" answer: the value, or nothing when it failed.
std::optional<std::string> x509Field(const std::string& flag, bool sha256) {
  std::vector<std::string> args = {"x509", "-in", sslCaCertPath(), "-noout", flag};
  if (sha256) args.emplace_back("-sha256");
  const RunResult r = tools::run("openssl", std::move(args));
  if (r.error) return std::nullopt;
  const std::string_view out = text::trimSpace(r.out);
  const auto eq = out.find('=');
  return std::string(eq == std::string_view::npos ? std::string_view() : out.substr(eq + 1));
}

void tighten(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  const mode_t perm = st.st_mode & 0777;
  if (perm == 0600 || ::chmod(path.c_str(), 0600) != 0) return;
  logLine(fmt::format("ssl-ca: tightened {} from {:#o} to 0600 (private key must not be readable)",
                      path, perm));
}

}  // namespace

std::string sslCaDir() { return sysPath("/var/lib/zyt/ssl-ca"); }
std::string sslCaKeyPath() { return sysPath("/var/lib/zyt/ssl-ca/zyt-ca.key"); }
std::string sslCaCertPath() { return sysPath("/var/lib/zyt/ssl-ca/zyt-ca.crt"); }
std::string sslCaDerPath() { return sysPath("/var/lib/zyt/ssl-ca/zyt-ca.der"); }
std::string squidLocalServerCert() { return sysPath(kSquidBumpBundle); }
std::string sslCertDbDir() { return sysPath("/var/lib/zyt/ssl-db"); }

bool sslCaExists() {
  struct stat st {};
  return ::stat(sslCaCertPath().c_str(), &st) == 0 && st.st_size > 0;
}

CertState readCertState() {
  CertState st;
  st.exists = sslCaExists();
  if (!st.exists) return st;
  if (auto fp = x509Field("-fingerprint", true)) {
    std::erase(*fp, ':');
    st.fingerprint = std::move(fp);
  }
  st.validUntil = x509Field("-enddate", false);
  return st;
}

void presentCertState(SSLInspectConfig& cfg, const CertState& state) {
  if (cfg.bump_port == 0) cfg.bump_port = 3130;
  if (cfg.log_level.empty()) cfg.log_level = "summary";
  cfg.cert_generated = state.exists;
  if (!state.exists) return;
  if (state.fingerprint) cfg.cert_fingerprint_sha256 = *state.fingerprint;
  if (state.validUntil) cfg.cert_valid_until = *state.validUntil;
}

void repairCAPermissions() {
  struct stat st {};
  if (::stat(sslCaDir().c_str(), &st) != 0) return;
  (void)chmodFile(sslCaDir(), 0700);
  tighten(sslCaKeyPath());
  tighten(squidLocalServerCert());
}

}  // namespace zyt::inspection
