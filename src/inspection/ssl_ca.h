#pragma once
// The certificate authority Squid signs intercepted sites with: created once
// with the openssl tool, with Squid's bundle and certificate database, and
// its key material kept private.
#include <mutex>
#include <optional>
#include <string>

#include "model/ssl_inspect_config.h"

namespace zyt::inspection {

std::string sslCaDir();
std::string sslCaKeyPath();
std::string sslCaCertPath();
std::string sslCaDerPath();
// Squid's certificate and key in one file.
inline constexpr const char* kSquidBumpBundle = "/etc/squid/zyt-ssl-bump.pem";
std::string squidLocalServerCert();
std::string sslCertDbDir();

// Serialises generations of the authority (rank 2, platform/guarded.h).
inline std::mutex sslLock;

// True when the certificate file exists and is not empty.
bool sslCaExists();

// The certificate half of the settings as readers see them: "cert_generated"
// from the file, the fingerprint and end date from openssl (a failing query
// keeps the stored value), and the defaults of an unset port and log level.
struct CertState {
  bool exists = false;
  std::optional<std::string> fingerprint, validUntil;
};
CertState readCertState();  // runs openssl: never inside a configuration update
void presentCertState(SSLInspectConfig& cfg, const CertState& state);
inline void presentCertState(SSLInspectConfig& cfg) { presentCertState(cfg, readCertState()); }

// Start-up: the authority's directory 0700, its key and Squid's bundle 0600,
// each tightening logged.
void repairCAPermissions();

}  // namespace zyt::inspection
