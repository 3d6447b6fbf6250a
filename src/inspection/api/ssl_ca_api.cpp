#include "inspection/api/ssl_ca_api.h"

#include "inspection/ssl_ca.h"
#include "inspection/ssl_ca_generate.h"
#include "platform/files.h"
#include "platform/json_value.h"

namespace zyt::inspection {

namespace {

json::Value steps(std::initializer_list<const char*> items) {
  json::Value out = json::Value::array();
  for (const char* s : items) out.push_back(s);
  return out;
}

}  // namespace

api::Result handleSSLInspectGenerateCA(const api::Request&) {
  GeneratedCA made;
  if (Error err = generateCA(made)) return api::internal(err.message());
  json::Value reply = json::Value::object();
  reply["ok"] = true;
  if (made.existed) {
    reply["message"] = made.reloaded ? "CA already exists; Squid reloaded with it"
                                     : "CA already exists; skipping regeneration";
    if (!made.warnings.ok()) reply["warnings"] = made.warnings.warningsValue();
    return api::Reply::json(200, reply);
  }
  reply["fingerprint_sha256"] = made.presented.cert_fingerprint_sha256;
  reply["valid_until"] = made.presented.cert_valid_until;
  reply["download_pem"] = "/api/firewall/ssl-inspect/ca.pem";
  reply["download_der"] = "/api/firewall/ssl-inspect/ca.der";
  reply["endpoint_install_guide"] = "/api/firewall/ssl-inspect/install-guide";
  if (!made.warnings.ok()) reply["warnings"] = made.warnings.warningsValue();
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
