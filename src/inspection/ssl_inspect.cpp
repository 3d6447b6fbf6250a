#include "inspection/ssl_inspect.h"

#include <fmt/core.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <unordered_set>

#include "model/lan_networks.h"
#include "model/config_store.h"
#include "objects/alias_resolution.h"
#include "inspection/inspection_settings.h"
#include "inspection/ssl_ca.h"
#include "platform/daemon_file.h"
#include "platform/written_files.h"
#include "platform/files.h"
#include "platform/layer_table.h"
#include "platform/text.h"
#include "platform/ifname.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/tools.h"

namespace zyt::inspection {

namespace {

[[maybe_unused]] const WrittenFile& kBumpConfDecl = declareWrittenFile(kSSLBumpConf, 0644);

}  // namespace

namespace {

using namespace std::chrono_literals;

// The last entry is the appliance's own local host name.
constexpr std::array<const char*, 147> kDefaultBypass = {
    "microsoft.com",
    "microsoftonline.com",
    "live.com",
    "windows.com",
    "windowsupdate.com",
    "msedge.net",
    "aka.ms",
    "office.com",
    "office365.com",
    "office.net",
    "outlook.com",
    "sharepoint.com",
    "onedrive.com",
    "msftconnecttest.com",
    "azure.com",
    "msauth.net",
    "bing.com",
    "skype.com",
    "apple.com",
    "icloud.com",
    "icloud-content.com",
    "mzstatic.com",
    "apple-cloudkit.com",
    "cdn-apple.com",
    "google.com",
    "googleapis.com",
    "gstatic.com",
    "gmail.com",
    "googlemail.com",
    "gvt1.com",
    "gvt2.com",
    "android.com",
    "googlevideo.com",
    "yahoo.com",
    "duckduckgo.com",
    "zoho.com",
    "sbi.co.in",
    "onlinesbi.sbi",
    "hdfcbank.com",
    "icicibank.com",
    "axisbank.com",
    "kotak.com",
    "pnbindia.in",
    "bankofbaroda.in",
    "canarabank.com",
    "unionbankofindia.co.in",
    "idfcfirstbank.com",
    "yesbank.in",
    "indusind.com",
    "rbi.org.in",
    "npci.org.in",
    "bhimupi.org.in",
    "incometax.gov.in",
    "gst.gov.in",
    "uidai.gov.in",
    "digilocker.gov.in",
    "epfindia.gov.in",
    "india.gov.in",
    "nic.in",
    "irctc.co.in",
    "passportindia.gov.in",
    "mca.gov.in",
    "nsdl.co.in",
    "cdslindia.com",
    "nseindia.com",
    "bseindia.com",
    "sebi.gov.in",
    "lic.in",
    "umang.gov.in",
    "cowin.gov.in",
    "paytm.com",
    "phonepe.com",
    "razorpay.com",
    "billdesk.com",
    "ccavenue.com",
    "payu.in",
    "whatsapp.com",
    "whatsapp.net",
    "wa.me",
    "signal.org",
    "telegram.org",
    "t.me",
    "messenger.com",
    "facebook.com",
    "fbcdn.net",
    "instagram.com",
    "viber.com",
    "line.me",
    "wechat.com",
    "digicert.com",
    "letsencrypt.org",
    "lencr.org",
    "sectigo.com",
    "comodoca.com",
    "usertrust.com",
    "globalsign.com",
    "entrust.net",
    "godaddy.com",
    "identrust.com",
    "pki.goog",
    "verisign.com",
    "microsoftstore.com",
    "appstore.com",
    "amazon.com",
    "amazonpay.in",
    "debian.org",
    "ubuntu.com",
    "canonical.com",
    "snapcraft.io",
    "fedoraproject.org",
    "redhat.com",
    "centos.org",
    "archlinux.org",
    "kernel.org",
    "freedesktop.org",
    "alpinelinux.org",
    "opensuse.org",
    "pypi.org",
    "pythonhosted.org",
    "npmjs.org",
    "github.com",
    "githubusercontent.com",
    "docker.com",
    "docker.io",
    "mozilla.org",
    "mozilla.net",
    "firefox.com",
    "youtube.com",
    "ytimg.com",
    "netflix.com",
    "nflxvideo.net",
    "primevideo.com",
    "hotstar.com",
    "jiocinema.com",
    "sonyliv.com",
    "zee5.com",
    "spotify.com",
    "vimeo.com",
    "twitch.tv",
    "zoom.us",
    "zoom.com",
    "webex.com",
    "gotomeeting.com",
    "slack.com",
    "discord.com",
    "discord.gg",
    "zyt.local",
};

// Content-delivery and cloud-storage parents: a bypass of one of these hides
// ordinary downloads from the antivirus.
constexpr std::array<const char*, 10> kCdnParents = {
    "cloudfront.net", "akamaihd.net",          "akamaized.net", "akamaiedge.net",
    "fastly.net",     "azureedge.net",         "amazonaws.com", "googleusercontent.com",
    "cloudflare.net", "dropboxusercontent.com"};

template <size_t N>
std::vector<std::string> toList(const std::array<const char*, N>& items) {
  return {items.begin(), items.end()};
}

Error ensureParent(const std::string& path) {
  return mkdirAll(std::filesystem::path(path).parent_path().string(), 0755);
}

}  // namespace

const std::vector<std::string>& defaultBypassList() {
  static const std::vector<std::string> list = toList(kDefaultBypass);
  return list;
}

const std::vector<std::string>& cdnBypassDefeatsAV() {
  static const std::vector<std::string> list = toList(kCdnParents);
  return list;
}

std::optional<std::string> bypassDomain(std::string_view entry) {
  std::string d = text::toLower(text::trimSpace(entry));
  if (d.empty() || d.starts_with("#")) return std::string();
  if (d.starts_with(".")) d.erase(0, 1);
  if (!objects::looksLikeFQDN(d)) return std::nullopt;
  return d;
}

Error validateSSLInspect(const SSLInspectConfig& cfg) {
  if (cfg.bump_port < 0 || cfg.bump_port > 65535) return Error("invalid bump_port");
  for (const std::string& e : cfg.bypass_list) {
    if (!bypassDomain(e)) return Error("invalid bypass entry: " + e);
  }
  return {};
}

SSLInspectConfig enrichSSLState(SSLInspectConfig cfg) {
  if (cfg.bypass_list.empty()) cfg.bypass_list = json::Slice<std::string>(defaultBypassList());
  presentCertState(cfg);
  return cfg;
}

Error writeBypassFile(const std::vector<std::string>& list) {
  const std::vector<std::string>& entries = list.empty() ? defaultBypassList() : list;
  std::string out =
      "# ZYT SSL inspection bypass list - one domain per line\n"
      "# These domains are spliced (no MITM). Generated by zyt-api.\n";
  std::vector<std::string> domains;
  for (const std::string& e : entries) {
    const auto d = bypassDomain(e);
    if (!d) {
      // Squid reads the names from this file: only plain domains go in.
      logf("ssl-inspect: bypass entry {} skipped: not a domain", text::quote(e));
      continue;
    }
    if (!d->empty()) domains.push_back(*d);
  }
  // Squid refuses a name list holding a domain below another one listed
  // later, so a name already covered (or repeated) is left out.
  const std::unordered_set<std::string_view> all(domains.begin(), domains.end());
  std::unordered_set<std::string_view> written;
  for (const std::string& d : domains) {
    bool covered = false;
    for (size_t dot = d.find('.'); dot != std::string::npos && !covered;
         dot = d.find('.', dot + 1)) {
      covered = all.contains(std::string_view(d).substr(dot + 1));
    }
    if (covered) {
      logf("ssl-inspect: bypass entry {} skipped: covered by a parent domain", text::quote(d));
      continue;
    }
    if (written.insert(d).second) out += "." + d + "\n";
  }
  if (Error err = ensureParent(sysPath(kSSLBypassFile))) return err;
  return installDaemonFile({.path = kSSLBypassFile}, out).error;
}

std::string renderSSLBumpConf(const SSLInspectConfig& cfg) {
  if (!cfg.enabled) {
    return "# ZYT SSL Inspection - currently DISABLED\n"
           "# Generated by zyt-api. Toggle via /api/firewall/ssl-inspect.\n";
  }
  const int64_t port = cfg.bump_port == 0 ? kDefaultBumpPort : cfg.bump_port;
  return fmt::format(
      "# ZYT SSL Inspection - ACTIVE\n"
      "# Generated by zyt-api - DO NOT EDIT BY HAND.\n"
      "\n"
      "# LAN HTTPS arrives here through the nft prerouting redirect (ip zyt_ssl_proxy).\n"
      "https_port {} \\\n"
      "    intercept ssl-bump \\\n"
      "    generate-host-certificates=on \\\n"
      "    dynamic_cert_mem_cache_size=8MB \\\n"
      "    tls-cert={} \\\n"
      "    tls-key={}\n"
      "\n"
      "sslcrtd_program /usr/lib/squid/security_file_certgen -s {} -M 4MB\n"
      "sslcrtd_children 5\n"
      "\n"
      "# Bump steps.\n"
      "acl step1 at_step SslBump1\n"
      "acl step2 at_step SslBump2\n"
      "acl step3 at_step SslBump3\n"
      "\n"
      "# Names that are spliced, never decrypted.\n"
      "acl zyt_ssl_bypass ssl::server_name \"{}\"\n"
      "\n"
      "# Peek at the client hello, splice the bypassed names, decrypt the rest.\n"
      "ssl_bump peek step1\n"
      "ssl_bump splice zyt_ssl_bypass\n"
      "ssl_bump bump all\n"
      "\n"
      "# Decrypted traffic goes to the antivirus over ICAP.\n"
      "icap_enable on\n"
      "# The service must be \"/avscan\", the one alias c-icap registers (the image's extras "
      "file).\n"
      "icap_service zyt_avscan_req reqmod_precache icap://127.0.0.1:1344/avscan bypass=on\n"
      "icap_service zyt_avscan_resp respmod_precache icap://127.0.0.1:1344/avscan bypass=on\n"
      "adaptation_access zyt_avscan_req allow all\n"
      "adaptation_access zyt_avscan_resp allow all\n"
      "icap_preview_size 4096\n"
      "icap_send_client_ip on\n"
      "icap_send_client_username on\n"
      "icap_persistent_connections on\n",
      port, sslCaCertPath(), sslCaKeyPath(), sslCertDbDir(), sysPath(kSSLBypassFile));
}

DaemonFileResult installSSLBumpConf(const SSLInspectConfig& cfg, bool checked) {
  if (Error err = ensureParent(sysPath(kSSLBumpConf))) {
    return {.failed = DaemonFileStep::Write, .error = err};
  }
  DaemonFile file{.path = kSSLBumpConf};
  if (checked) {
    file.check = DaemonFile::Check::InPlace;
    file.checkArgv = tools::squidParseArgv();
    file.deadline = kSquidParseDeadline;
  }
  return installDaemonFile(file, renderSSLBumpConf(cfg));
}

Error writeSSLBumpConf(const SSLInspectConfig& cfg) { return installSSLBumpConf(cfg, false).error; }

std::string renderSslProxyScript(const std::vector<std::string>& lanIfaces, int64_t port) {
  std::string s =
      "table ip zyt_ssl_proxy {\n"
      "    chain prerouting {\n"
      "        type nat hook prerouting priority dstnat - 5; policy accept;\n"
      "        # Never touch traffic to the firewall itself\n"
      "        fib daddr type local return\n"
      "        # Redirect LAN HTTPS to Squid bump port\n";
  for (const std::string& ifc : lanIfaces) {
    s += fmt::format(
        "        iifname \"{}\" tcp dport 443 redirect to :{} comment \"zyt-ssl-bump\"\n", ifc,
        port);
  }
  s += "    }\n}\n";
  return s;
}

Error applyNftHttpsRedirect(bool enabled, int64_t port) {
  constexpr LayerTable table{"ip", "zyt_ssl_proxy", kSSLProxyScript, "nft load"};
  table.remove();
  if (!enabled) return {};
  std::vector<std::string> lan;
  for (const std::string& ifc : appliance::lanInterfacesAndNets().ifaces) {
    if (validIfaceName(ifc)) lan.push_back(ifc);
  }
  if (lan.empty()) return errorf("no LAN interface detected; cannot install HTTPS redirect");
  return table.load(renderSslProxyScript(lan, port));
}

Error reloadSquidConfig() {
  RunOptions o;
  o.argv = tools::squidReconfigureArgv();
  o.combinedOutput = true;
  const RunResult r = runProcess(o);
  if (!r.error) return {};
  logRaw(fmt::format("[ssl-inspect] squid reconfigure: {} {} — trying restart\n", r.error.message(),
                     r.out));
  const RunResult rs = tools::systemctl({"restart", "squid"}, {.combinedOutput = true});
  if (rs.error) return errorf("squid restart: {}: {}", rs.error.message(), rs.out);
  return {};
}

std::vector<std::string> bypassWarnings(const std::vector<std::string>& list, bool enabled) {
  std::vector<std::string> out;
  if (!enabled) return out;
  for (const std::string& entry : list) {
    const std::string e = text::toLower(text::trimSpace(entry));
    for (const std::string& cdn : cdnBypassDefeatsAV()) {
      if (e == cdn || e.ends_with("." + cdn)) out.push_back(entry);
    }
  }
  return out;
}

Error seedDefaultSSLInspect() {
  SSLInspectConfig seeded;
  const auto r = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    SSLInspectConfig& s = cfg.ssl_inspect;
    // Only a record never configured: a saved list, even an empty one, stays.
    if (!s.bypass_list.isNil() || s.enabled) return config::unchanged();
    s = SSLInspectConfig{};
    s.bump_port = kDefaultBumpPort;
    s.bypass_list = json::Slice<std::string>(defaultBypassList());
    s.log_level = "summary";
    seeded = s;
    return config::write();
  });
  if (r.error) return r.error;
  if (r.wrote()) {
    config::afterWrite([seeded] {
      (void)writeBypassFile(seeded.bypass_list);
      (void)writeSSLBumpConf(seeded);
    });
  }
  return {};
}

namespace {

constexpr const char* kCdnNote =
    "these bypassed domains are CDN content hosts — traffic to them is NOT decrypted, so "
    "antivirus and file-type filtering cannot inspect downloads served from them";

void addWarning(std::string& warn, const std::string& text) {
  if (!warn.empty()) warn += "; ";
  warn += text;
}

// Writes the enabled include and keeps it only when Squid accepts it: a
// refused include would stop the proxy at its next reconfigure.
Error installCheckedBumpConf(const SSLInspectConfig& cfg) {
  const DaemonFileResult r = installSSLBumpConf(cfg, true);
  if (!r) return {};
  if (r.failed != DaemonFileStep::Check) return errorf("squid include: {}", r.error.message());
  std::string text = fmt::format(
      "squid -k parse rejected the TLS-inspection include ({}: {}); generate the CA first "
      "(POST /api/firewall/ssl-inspect/generate-ca)",
      r.error.message(), text::trimSpace(r.output));
  if (r.restoreError) {
    text += "; restoring the previous include failed: " + r.restoreError.message();
  }
  return Error(text);
}

}  // namespace

json::Value applySSLInspect(const SSLInspectConfig& saved) {
  // The include's check puts the previous one back: two saves must not
  // interleave there (rank 2, platform/guarded.h).
  static std::mutex applyMu;
  const std::lock_guard lock(applyMu);
  std::string warn;
  if (Error err = writeBypassFile(saved.bypass_list))
    addWarning(warn, "bypass file: " + err.message());
  bool redirect = true;
  if (saved.enabled) {
    if (Error err = installCheckedBumpConf(saved)) {
      addWarning(warn, err.message());
      redirect = false;  // no LAN HTTPS to a port nobody serves, no reload over a bad include
    }
  } else if (Error err = writeSSLBumpConf(saved)) {
    addWarning(warn, "squid include: " + err.message());
  }
  if (redirect) {
    if (Error err = applyNftHttpsRedirect(saved.enabled, saved.bump_port)) {
      addWarning(warn, "nft redirect: " + err.message());
    }
  }
  json::Value reply = json::Value::object();
  bool scanning = false;
  if (saved.enabled) {
    json::Value av = applyAVScanning(true);
    scanning = av.contains("scanning") && av["scanning"].is_boolean() && av["scanning"].get<bool>();
    reply["av"] = std::move(av);
  }
  if (redirect) {
    if (Error err = reloadSquidConfig()) addWarning(warn, "squid reload: " + err.message());
  }
  const std::vector<std::string> cdn = bypassWarnings(saved.bypass_list, saved.enabled);
  if (!cdn.empty()) {
    json::Value w = json::Value::object();
    w["domains"] = cdn;
    w["note"] = kCdnNote;
    reply["bypass_warning"] = std::move(w);
  }
  if (!warn.empty()) {
    reply["apply_warn"] = warn;
  } else if (!saved.enabled) {
    reply["note"] = "MITM disabled. Squid running in plain proxy mode.";
  } else if (scanning) {
    reply["note"] = "MITM active. LAN HTTPS is decrypted and scanned by ClamAV via ICAP.";
  } else {
    reply["note"] =
        "MITM active: LAN HTTPS is being decrypted, but ClamAV is NOT scanning yet (see "
        "av.note). Decryption alone does not inspect anything.";
  }
  return reply;
}

}  // namespace zyt::inspection
