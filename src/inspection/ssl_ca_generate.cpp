#include "inspection/ssl_ca_generate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "model/config_store.h"
#include "inspection/ssl_ca.h"
#include "inspection/ssl_inspect.h"
#include "platform/daemon_file.h"
#include "platform/written_files.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/tools.h"

namespace zyt::inspection {

namespace {

// The CA's key beside its certificate: squid's alone.
const WrittenFile& kBumpBundle = declareWrittenFile(kSquidBumpBundle, 0600);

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
Error freshCertDb() {
  namespace fs = std::filesystem;
  const std::string db = sslCertDbDir();
  const std::string fresh = db + ".new";
  const std::string old = db + ".old";
  std::error_code ec;
  fs::remove_all(fresh, ec);
  Steps steps;
  const auto failed = [&] {
    fs::remove_all(fresh, ec);
    return wrapError("certgen init", steps.error());
  };
  if (!steps.check("/usr/lib/squid/security_file_certgen",
                   tools::run("/usr/lib/squid/security_file_certgen", {"-c", "-s", fresh, "-M", "4MB"}, tools::kCombined)) ||
      !steps.check("chown", tools::run("chown", {"-R", "proxy:proxy", fresh}, tools::kCombined)) ||
      !steps.check("chmod", chmodFile(fresh, 0700))) {
    return failed();
  }
  // A directory cannot be renamed over a full one: the old one steps aside first.
  fs::remove_all(old, ec);
  if (fs::exists(fs::symlink_status(db, ec)) && !steps.check("rename", renameFile(db, old))) return failed();
  if (!steps.check("rename", renameFile(fresh, db))) {
    if (fs::exists(fs::symlink_status(old, ec))) (void)steps.check("rename back", renameFile(old, db));
    return failed();
  }
  fs::remove_all(old, ec);
  return {};
}

// What Squid reads, as it was before this generation: put back when the
// generation cannot finish.
struct BundleBefore {
  bool existed = false;
  std::string data;
};

// `why` the generation stopped, and what of it could not be put back.
Error undoGeneration(const BundleBefore& bundle, Error why) {
  std::vector<std::string> left;
  const auto note = [&](const Error& err) {
    if (err) left.push_back(err.message());
  };
  for (const std::string& p : {sslCaCertPath(), sslCaKeyPath(), sslCaDerPath()}) {
    if (fileExists(p)) note(removeFile(p));
  }
  if (bundle.existed) {
    note(installDaemonFile({.path = kSquidBumpBundle, .mode = kBumpBundle.mode}, bundle.data).error);
  } else if (fileExists(squidLocalServerCert())) {
    note(removeFile(squidLocalServerCert()));
  }
  if (left.empty()) return why;
  return errorf("{}; not undone: {}", why.message(), text::join(left, "; "));
}

// Left while an inspecting Squid has not taken the authority on disk: the
// next request tells it again instead of answering that all is in place.
std::string reloadPendingPath() { return sslCaDir() + "/squid-reload-pending"; }

Error reloadForAuthority(Steps* warnings) {
  if (Error err = reloadSquidConfig(warnings)) {
    logRaw(fmt::format("[ssl-ca] squid reload: {}\n", err.message()));
    if (!fileExists(reloadPendingPath())) (void)writeFile(reloadPendingPath(), "", 0600);
    return wrapError("squid reload", err);
  }
  if (fileExists(reloadPendingPath())) (void)removeFile(reloadPendingPath());
  return {};
}

}  // namespace

Error generateCA(GeneratedCA& out) {
  const std::lock_guard lock(sslLock);
  if (auto err = mkdirAll(sslCaDir(), 0700)) return err;
  if (sslCaExists()) {
    out.existed = true;
    if (!fileExists(reloadPendingPath())) return {};
    // Off now: the enable that turns it on again starts Squid with the authority.
    if (!firewall::readFirewallConfigV2().ssl_inspect.enabled) {
      (void)removeFile(reloadPendingPath());
      return {};
    }
    if (Error err = reloadForAuthority(&out.warnings)) return err;
    out.reloaded = true;
    return {};
  }
  if (auto err = chmodFile(sslCaDir(), 0700)) return err;
  if (auto err = prepareKeyFile(sslCaKeyPath())) return err;
  if (const RunResult r = tools::run("openssl", {"genrsa", "-out", sslCaKeyPath(), "4096"},
                                     tools::kCombined);
      r.error) {
    return errorf("key gen: {}: {}", r.error.message(), r.out);
  }
  (void)chmodFile(sslCaKeyPath(), 0600);
  if (const RunResult r = tools::run("openssl", {"req", "-x509", "-new", "-nodes", "-key",
                                     sslCaKeyPath(), "-sha256", "-days", "3650", "-out",
                                     sslCaCertPath(), "-subj",
                                     "/C=IN/O=ZYT OS/OU=SSL Inspection/CN=ZYT OS Root CA",
                                     "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                                     "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                     "subjectKeyIdentifier=hash"}, tools::kCombined);
      r.error) {
    return errorf("cert gen: {}: {}", r.error.message(), r.out);
  }
  if (const RunResult r = tools::run("openssl", {"x509", "-in", sslCaCertPath(), "-outform",
                                     "der", "-out", sslCaDerPath()}, tools::kCombined);
      !out.warnings.check("openssl x509 -outform der", r)) {
    logRaw(fmt::format("[ssl-ca] der: {} {}\n", r.error.message(), r.out));
  }
  BundleBefore before;
  before.existed = !readFile(squidLocalServerCert(), before.data);
  std::string cert, key;
  Error bundled = readFile(sslCaCertPath(), cert);
  if (!bundled) bundled = readFile(sslCaKeyPath(), key);
  if (!bundled) {
    // An older, looser bundle must not stay readable should the write fail.
    if (before.existed) (void)chmodFile(squidLocalServerCert(), 0600);
    bundled = installDaemonFile({.path = kSquidBumpBundle, .mode = kBumpBundle.mode}, cert + key).error;
  }
  if (bundled) return undoGeneration(before, wrapError("squid bundle", bundled));
  if (Error err = freshCertDb()) return undoGeneration(before, err);

  const CertState state = readCertState();
  // Made, but not described: the reply would hand out an empty fingerprint.
  if (!state.fingerprint) out.warnings.add({"openssl x509 -fingerprint", "the fingerprint could not be read", ""});
  if (!state.validUntil) out.warnings.add({"openssl x509 -enddate", "the end date could not be read", ""});
  SSLInspectConfig& presented = out.presented;
  const auto saved = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    presentCertState(cfg.ssl_inspect, state);
    presented = cfg.ssl_inspect;
    return config::write();
  });
  if (saved.error) {
    logRaw(fmt::format("[ssl-ca] save state: {}\n", saved.error.message()));
    // The settings route reads the certificate afresh; only the stored copy is behind.
    (void)out.warnings.check("save state", saved.error);
  }
  if (!saved.wrote()) presentCertState(presented, state);
  // A running Squid keeps signing with the key it loaded until told.
  if (presented.enabled) return reloadForAuthority(&out.warnings);
  if (fileExists(reloadPendingPath())) (void)removeFile(reloadPendingPath());
  return {};
}

}  // namespace zyt::inspection
