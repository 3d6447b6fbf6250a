#include "inspection/ssl_ca_generate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/core.h>

#include "model/config_store.h"
#include "inspection/ssl_ca.h"
#include "inspection/ssl_inspect.h"
#include "platform/daemon_file.h"
#include "platform/written_files.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"

namespace zyt::inspection {

namespace {

// The CA's key beside its certificate: squid's alone.
const WrittenFile& kBumpBundle = declareWrittenFile(kSquidBumpBundle, 0600);

}  // namespace

namespace {

RunResult runCaTool(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  o.combinedOutput = true;
  o.timeout = std::chrono::minutes(2);  // a 4096-bit key on a slow box
  return runProcess(o);
}

// An empty key file of mode 0600, so that no byte of the key is ever more
// readable (an older, looser file is tightened before it is emptied).
Error prepareKeyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return pathError("open", path, errno);
  Error err;
  if (::fchmod(fd, 0600) != 0) {
    err = pathError("chmod", path, errno);
  } else if (::ftruncate(fd, 0) != 0) {
    err = pathError("truncate", path, errno);
  }
  ::close(fd);
  return err;
}

// Squid looks leaves up by host name, so a database filled under an older
// key would go on handing out certificates that key signed: every new key
// gets a fresh one. The generator refuses an existing directory, so it is
// made beside the target and renamed into place, then given to Squid's
// user, which runs the generator.
void freshCertDb() {
  namespace fs = std::filesystem;
  const std::string db = sslCertDbDir();
  const std::string fresh = db + ".new";
  const std::string old = db + ".old";
  std::error_code ec;
  fs::remove_all(fresh, ec);
  if (const RunResult r =
          runCaTool({"/usr/lib/squid/security_file_certgen", "-c", "-s", fresh, "-M", "4MB"});
      r.error) {
    logRaw(fmt::format("[ssl-ca] certgen init: {} {}\n", r.error.message(), r.out));
    fs::remove_all(fresh, ec);
    return;
  }
  if (const RunResult r = runCaTool({"chown", "-R", "proxy:proxy", fresh}); r.error) {
    logRaw(fmt::format("[ssl-ca] certgen init: chown: {} {}\n", r.error.message(), r.out));
  }
  (void)chmodFile(fresh, 0700);
  // A directory cannot be renamed over a full one: the old one steps aside first.
  fs::remove_all(old, ec);
  if (fs::exists(fs::symlink_status(db, ec))) {
    if (auto err = renameFile(db, old)) {
      logRaw(fmt::format("[ssl-ca] certgen init: {}\n", err.message()));
      fs::remove_all(fresh, ec);
      return;
    }
  }
  if (auto err = renameFile(fresh, db)) {
    logRaw(fmt::format("[ssl-ca] certgen init: {}\n", err.message()));
    (void)renameFile(old, db);
    return;
  }
  fs::remove_all(old, ec);
}

}  // namespace

Error generateCA(GeneratedCA& out) {
  const std::lock_guard lock(sslLock);
  if (auto err = mkdirAll(sslCaDir(), 0700)) return err;
  if (sslCaExists()) {
    out.existed = true;
    return {};
  }
  if (auto err = chmodFile(sslCaDir(), 0700)) return err;
  if (auto err = prepareKeyFile(sslCaKeyPath())) return err;
  if (const RunResult r = runCaTool({"openssl", "genrsa", "-out", sslCaKeyPath(), "4096"});
      r.error) {
    return errorf("key gen: {}: {}", r.error.message(), r.out);
  }
  (void)chmodFile(sslCaKeyPath(), 0600);
  if (const RunResult r = runCaTool({"openssl", "req", "-x509", "-new", "-nodes", "-key",
                                     sslCaKeyPath(), "-sha256", "-days", "3650", "-out",
                                     sslCaCertPath(), "-subj",
                                     "/C=IN/O=ZYT OS/OU=SSL Inspection/CN=ZYT OS Root CA",
                                     "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                                     "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                     "subjectKeyIdentifier=hash"});
      r.error) {
    return errorf("cert gen: {}: {}", r.error.message(), r.out);
  }
  if (const RunResult r = runCaTool({"openssl", "x509", "-in", sslCaCertPath(), "-outform",
                                     "der", "-out", sslCaDerPath()});
      r.error) {
    logRaw(fmt::format("[ssl-ca] der: {} {}\n", r.error.message(), r.out));
  }
  std::string cert, key;
  if (!readFile(sslCaCertPath(), cert) && !readFile(sslCaKeyPath(), key)) {
    // An older, looser bundle must not stay readable should the write fail.
    if (fileExists(squidLocalServerCert())) (void)chmodFile(squidLocalServerCert(), 0600);
    (void)installDaemonFile({.path = kSquidBumpBundle, .mode = kBumpBundle.mode}, cert + key);
  }
  freshCertDb();

  const CertState state = readCertState();
  SSLInspectConfig& presented = out.presented;
  const auto saved = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    presentCertState(cfg.ssl_inspect, state);
    presented = cfg.ssl_inspect;
    return config::write();
  });
  if (saved.error) logRaw(fmt::format("[ssl-ca] save state: {}\n", saved.error.message()));
  if (!saved.wrote()) presentCertState(presented, state);
  // A running Squid keeps signing with the key it loaded until told.
  if (presented.enabled) {
    if (Error err = reloadSquidConfig()) {
      logRaw(fmt::format("[ssl-ca] squid reload: {}\n", err.message()));
    }
  }
  return {};
}

}  // namespace zyt::inspection
