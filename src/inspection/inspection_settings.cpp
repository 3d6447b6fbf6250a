#include "inspection/inspection_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "model/config_store.h"
#include "platform/files.h"
#include "platform/written_files.h"
#include "platform/text.h"
#include "platform/host_tools.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/temp_file.h"
#include "platform/tools.h"
#include "platform/json_codec.h"
#include "platform/json_value.h"

namespace zyt::inspection {

namespace {

// The image's file, given one include line; it keeps the mode it has.
[[maybe_unused]] const WrittenFile& kCIcapConfDecl = declareWrittenFile(kCIcapConf, 0644);

}  // namespace

namespace {

// Enables from two routes may meet; the include is appended once.
// One edit of c-icap's configuration at a time (rank 2, platform/guarded.h).
std::mutex cicapMu;

DLPPattern dlp(std::string id, std::string name, std::string regex, std::string description,
               std::string action) {
  return DLPPattern{std::move(id), std::move(name), std::move(regex), std::move(description),
                    std::move(action)};
}

bool executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<DLPPattern> builtinDLPPatterns() {
  return {
      dlp("dlp_cc_visa", "Visa credit card", R"(\b4[0-9]{12}(?:[0-9]{3})?\b)", "Visa card number",
          "block"),
      dlp("dlp_cc_mc", "MasterCard credit card", R"(\b5[1-5][0-9]{14}\b)", "MasterCard number",
          "block"),
      dlp("dlp_cc_amex", "American Express", R"(\b3[47][0-9]{13}\b)", "AmEx card number", "block"),
      dlp("dlp_ssn", "US SSN", R"(\b[0-9]{3}-[0-9]{2}-[0-9]{4}\b)", "US Social Security Number",
          "block"),
      dlp("dlp_email", "Email address", R"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})",
          "Any email", "log"),
      dlp("dlp_iban", "IBAN", R"(\b[A-Z]{2}[0-9]{2}[A-Z0-9]{11,30}\b)",
          "International Bank Account Number", "block"),
  };
}

Error seedBuiltinDLPPatterns() {
  const auto r = firewall::updateFirewallConfig([](firewall::FirewallConfigV2& cfg) {
    auto& patterns = cfg.inspection.dlp.patterns;
    // Only a list never configured: an emptied one is stored [].
    if (!patterns.isNil()) return config::unchanged();
    patterns = json::Slice<DLPPattern>(builtinDLPPatterns());
    return config::write();
  });
  return r.error;
}

Error seedDefaultInspectionConfig() {
  const auto r = firewall::updateFirewallConfig([](firewall::FirewallConfigV2& cfg) {
    bool filled = false;
    DNSFilter& dns = cfg.inspection.dns_filter;
    if (dns.upstreams.isNil()) {
      dns.upstreams = json::Slice<std::string>(std::vector<std::string>{"9.9.9.9", "1.1.1.1"});
      dns.sinkhole = "0.0.0.0";
      filled = true;
    }
    if (cfg.inspection.av.icap_server.empty()) {
      cfg.inspection.av.icap_server = "icap://127.0.0.1:1344/avscan";
      filled = true;
    }
    return filled ? config::write() : config::unchanged();
  });
  return r.error;
}

bool clamavDBPresent() {
  auto any = [](const char* a, const char* b) {
    return fileExists(sysPath(a)) || fileExists(sysPath(b));
  };
  return any("/var/lib/clamav/main.cvd", "/var/lib/clamav/main.cld") &&
         any("/var/lib/clamav/daily.cvd", "/var/lib/clamav/daily.cld");
}

Error ensureCIcapInclude() {
  std::lock_guard<std::mutex> lock(cicapMu);
  if (!fileExists(sysPath(kCIcapExtras))) return {};
  const std::string path = sysPath(kCIcapConf);
  std::string text;
  if (Error err = readFile(path, text)) return err;
  if (text.find("zyt-extras.conf") != std::string::npos) return {};
  struct stat st;
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  text += "\n# --- ZYT OS: load the ClamAV virus_scan service ---\nInclude /etc/c-icap/zyt-extras.conf\n";
  return replaceFile(path, text, {.mode = mode});
}

json::Value applyAVScanning(bool enabled) {
  json::Value st = json::Value::object();
  st["enabled"] = enabled;
  if (!enabled) return st;
  if (!commandExists("clamd") && !commandExists("clamdscan") && !commandExists("c-icap")) {
    st["error"] = "antivirus packages are not installed (zyt-clamav)";
    st["scanning"] = false;
    return st;
  }
  if (Error err = ensureCIcapInclude()) st["include_error"] = err.message();
  for (const char* unit : {"clamav-freshclam", "clamav-daemon", "c-icap"}) {
    (void)tools::systemctl({"enable", unit});
    (void)tools::systemctl({"restart", unit});
  }
  const bool clamd = systemdActive("clamav-daemon") == "active";
  const bool cicap = systemdActive("c-icap") == "active";
  const bool db = clamavDBPresent();
  st["clamd_running"] = clamd;
  st["cicap_running"] = cicap;
  st["signature_db"] = db;
  st["scanning"] = clamd && cicap && db;
  if (!(clamd && cicap && db)) {
    st["note"] =
        "AV is not scanning yet: ClamAV needs its signature database (freshclam can take several "
        "minutes on first run)";
  }
  return st;
}

ServiceProbe probeService(const std::string& unit, const std::vector<std::string>& programs) {
  ServiceProbe p;
  for (const auto& prog : programs) {
    if (executable(sysPath(prog))) {
      p.installed = true;
      p.binary = prog;
      break;
    }
  }
  const RunResult r = tools::systemctl({"is-active", unit});
  if (!r.error) p.running = text::trimSpace(r.out) == "active";
  return p;
}

std::map<std::string, ServiceProbe> subsystemStatus() {
  const ServiceProbe builtin{true, true, "(built-in)"};
  const ServiceProbe squid = probeService("squid", {"/usr/sbin/squid"});
  return {
      {"app_control",
       probeService("ndpi-daemon", {"/usr/bin/ndpiReader", "/usr/local/bin/ndpiReader"})},
      {"web_filter", squid},
      {"dns_filter", probeService("unbound", {"/usr/sbin/unbound"})},
      {"file_filter", probeService("c-icap", {"/usr/bin/c-icap"})},
      {"av", probeService("clamav-daemon", {"/usr/sbin/clamd"})},
      {"ssl_inspection", squid},
      {"dlp", builtin},
      {"identity", builtin},
      {"qos", ServiceProbe{commandExists("tc"), true, "/sbin/tc"}},
  };
}

TestBindResult ldapTestBind(const std::string& url, const std::string& bindDN,
                            const std::string& password) {
  TestBindResult res;
  if (lookPath("ldapsearch").empty()) return res;
  res.haveTool = true;
  // Mode 0600, removed when `file` ends, on every road out of here.
  TempFile file;
  if (Error err = TempFile::create("", "zyt-ldap-pass-*", file)) {
    res.output = err.message();
    return res;
  }
  if (Error err = file.write(password)) {
    res.output = err.message();
    return res;
  }
  if (Error err = file.close()) {
    res.output = err.message();
    return res;
  }
  const RunResult r = tools::ldapsearch(
      {"-x", "-H", url, "-D", bindDN, "-y", file.path(), "-b", "", "-s", "base"}, {.combinedOutput = true});
  res.ok = !r.error;
  res.output = r.out;
  return res;
}

}  // namespace zyt::inspection

ZYT_JSON_INSTANTIATE(zyt::inspection::ServiceProbe);
