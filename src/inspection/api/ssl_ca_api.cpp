#include "inspection/api/ssl_ca_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/core.h>

#include "model/config_store.h"
#include "inspection/ssl_ca.h"
#include "inspection/ssl_inspect.h"
#include "platform/daemon_file.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/json_value.h"

namespace zyt::inspection {

namespace {

RunResult run(std::vector<std::string> argv) {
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
          run({"/usr/lib/squid/security_file_certgen", "-c", "-s", fresh, "-M", "4MB"});
      r.error) {
    logRaw(fmt::format("[ssl-ca] certgen init: {} {}\n", r.error.message(), r.out));
    fs::remove_all(fresh, ec);
    return;
  }
  if (const RunResult r = run({"chown", "-R", "proxy:proxy", fresh}); r.error) {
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

json::Value steps(std::initializer_list<const char*> items) {
  json::Value out = json::Value::array();
  for (const char* s : items) out.push_back(s);
  return out;
}

}  // namespace

api::Result handleSSLInspectGenerateCA(const api::Request&) {
  const std::lock_guard lock(sslLock);
  if (auto err = mkdirAll(sslCaDir(), 0700)) return api::internal(err.message());
  if (sslCaExists()) {
    json::Value reply = json::Value::object();
    reply["ok"] = true;
    reply["message"] = "CA already exists; skipping regeneration";
    return api::Reply::json(200, reply);
  }
  if (auto err = chmodFile(sslCaDir(), 0700)) return api::internal(err.message());
  if (auto err = prepareKeyFile(sslCaKeyPath())) return api::internal(err.message());
  if (const RunResult r = run({"openssl", "genrsa", "-out", sslCaKeyPath(), "4096"}); r.error) {
    return api::internal(fmt::format("key gen: {}: {}", r.error.message(), r.out));
  }
  (void)chmodFile(sslCaKeyPath(), 0600);
  if (const RunResult r = run({"openssl", "req", "-x509", "-new", "-nodes", "-key",
                               sslCaKeyPath(), "-sha256", "-days", "3650", "-out",
                               sslCaCertPath(), "-subj",
                               "/C=IN/O=ZYT OS/OU=SSL Inspection/CN=ZYT OS Root CA", "-addext",
                               "keyUsage=critical,keyCertSign,cRLSign", "-addext",
                               "basicConstraints=critical,CA:TRUE", "-addext",
                               "subjectKeyIdentifier=hash"});
      r.error) {
    return api::internal(fmt::format("cert gen: {}: {}", r.error.message(), r.out));
  }
  if (const RunResult r = run({"openssl", "x509", "-in", sslCaCertPath(), "-outform", "der",
                               "-out", sslCaDerPath()});
      r.error) {
    logRaw(fmt::format("[ssl-ca] der: {} {}\n", r.error.message(), r.out));
  }
  std::string cert, key;
  if (!readFile(sslCaCertPath(), cert) && !readFile(sslCaKeyPath(), key)) {
    // An older, looser bundle must not stay readable should the write fail.
    if (fileExists(squidLocalServerCert())) (void)chmodFile(squidLocalServerCert(), 0600);
    (void)installDaemonFile({.path = kSquidBumpBundle, .mode = 0600}, cert + key);
  }
  freshCertDb();

  const CertState state = readCertState();
  SSLInspectConfig presented;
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

  json::Value reply = json::Value::object();
  reply["ok"] = true;
  reply["fingerprint_sha256"] = presented.cert_fingerprint_sha256;
  reply["valid_until"] = presented.cert_valid_until;
  reply["download_pem"] = "/api/firewall/ssl-inspect/ca.pem";
  reply["download_der"] = "/api/firewall/ssl-inspect/ca.der";
  reply["endpoint_install_guide"] = "/api/firewall/ssl-inspect/install-guide";
  return api::Reply::json(200, reply);
}

api::Result handleSSLInspectDownloadCert(const api::Request& req) {
  const bool der = req.path().ends_with(".der");
  std::string data;
  if (readFile(der ? sslCaDerPath() : sslCaCertPath(), data)) {
    return api::notFound("CA not generated yet");
  }
  api::Reply reply = api::Reply::bytes(
      200, std::move(data), der ? "application/x-x509-ca-cert" : "application/x-pem-file");
  reply.header("Content-Disposition",
               der ? "attachment; filename=zyt-ca.der" : "attachment; filename=zyt-ca.pem");
  return reply;
}

json::Value installGuideContent() {
  json::Value guide = json::Value::object();
  guide["intro"] =
      "Install the ZYT CA certificate on every endpoint whose HTTPS traffic passes through this "
      "firewall BEFORE enabling SSL inspection. Without it, browsers and apps show certificate "
      "warnings and HTTPS sites fail to load.";
  guide["download_links"] = {
      {"pem_for_linux_servers", "/api/firewall/ssl-inspect/ca.pem"},
      {"der_for_windows_mac_android_ios", "/api/firewall/ssl-inspect/ca.der"},
  };
  json::Value platforms = json::Value::array();
  const auto platform = [&](const char* name, json::Value list) {
    platforms.push_back({{"name", name}, {"steps", std::move(list)}});
  };
  platform("Windows (per-user)",
           steps({"Download zyt-ca.der from the firewall.",
                  "Double-click zyt-ca.der and choose Install Certificate.",
                  "Choose Current User (or Local Machine, as an administrator).",
                  "Select 'Place all certificates in the following store'.",
                  "Browse to Trusted Root Certification Authorities and finish the wizard.",
                  "Confirm the security warning with Yes."}));
  platform("Windows (domain-wide via Group Policy)",
           steps({"On the domain controller, open Group Policy Management and edit a GPO linked "
                  "to the client computers.",
                  "Go to Computer Configuration > Policies > Windows Settings > Security Settings "
                  "> Public Key Policies > Trusted Root Certification Authorities.",
                  "Import zyt-ca.der there.",
                  "Refresh the policy on the clients (gpupdate /force) or wait for the next "
                  "refresh."}));
  platform("macOS", steps({"Download zyt-ca.der from the firewall.",
                           "Double-click it to open Keychain Access.",
                           "Add it to the System keychain.",
                           "Find \"ZYT OS Root CA\" and double-click it.",
                           "Under Trust, set 'When using this certificate' to Always Trust.",
                           "Close the window and save with the administrator password."}));
  platform("iOS / iPadOS",
           steps({"In Safari, sign in and open http://192.168.0.1/api/firewall/ssl-inspect/ca.der.",
                  "Allow the download of the configuration profile.",
                  "Open Settings > General > VPN & Device Management and install the "
                  "\"ZYT OS Root CA\" profile.",
                  "Open Settings > General > About > Certificate Trust Settings and switch on full "
                  "trust for \"ZYT OS Root CA\"."}));
  platform("Android",
           steps({"Copy zyt-ca.der to the device.",
                  "Open Settings > Security > Encryption & credentials > Install a certificate > "
                  "CA certificate.",
                  "Select zyt-ca.der and confirm the warning.",
                  "Check that it is listed under User credentials.",
                  "Note: Chrome on Android 7 and later ignores user-installed authorities; apps "
                  "that use the system authorities work."}));
  platform("Linux (system-wide CA store)",
           steps({"Copy zyt-ca.pem as root to /usr/local/share/ca-certificates/zyt-ca.crt.",
                  "Run update-ca-certificates as root.",
                  "While inspection is active, verify with 'openssl s_client -connect "
                  "example.com:443' that the chain shows ZYT OS."}));
  guide["platforms"] = std::move(platforms);
  guide["verify"] = {
      {"intro",
       "After installing, open https://zyt.local/ssl-test/ from a test endpoint. Expect a green "
       "padlock without warnings and \"ZYT OS Root CA\" as the issuer in the certificate chain."}};
  guide["pinned_apps_warning"] =
      "Banking apps, the vendors' cloud and messenger apps, office desktop apps and many mobile "
      "apps use certificate pinning and refuse to connect even with the CA installed. They are "
      "pre-listed in the bypass list; review that list for your environment.";
  return guide;
}

api::Result handleSSLInspectInstallGuide(const api::Request&) {
  json::Value reply = json::Value::object();
  reply["guide"] = installGuideContent();
  return api::Reply::json(200, reply);
}

}  // namespace zyt::inspection
