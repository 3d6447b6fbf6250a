#include "inspection/api/ssl_inspect_api.h"

#include <fmt/format.h>

#include <mutex>

#include "model/config_store.h"
#include "inspection/inspection_settings.h"
#include "inspection/ssl_inspect.h"
#include "platform/file_safe.h"
#include "platform/files.h"
#include "platform/root.h"

namespace zyt::inspection {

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
  const std::string path = sysPath(kSSLBumpConf);
  std::string previous;
  const bool hadPrevious = !readFile(path, previous);
  if (Error err = writeSSLBumpConf(cfg)) return errorf("squid include: {}", err.message());
  Error check = checkSquidConfig();
  if (!check) return {};
  const Error restored = hadPrevious ? writeFileSafe(path, previous, 0644) : removeFile(path);
  std::string text = fmt::format(
      "squid -k parse rejected the TLS-inspection include ({}); generate the CA first "
      "(POST /api/firewall/ssl-inspect/generate-ca)",
      check.message());
  if (restored) text += "; restoring the previous include failed: " + restored.message();
  return Error(text);
}

api::Result getConfig() {
  return api::Reply::json(200, enrichSSLState(firewall::readFirewallConfigV2().ssl_inspect));
}

api::Result putConfig(const api::Request& req) {
  SSLInspectConfig body = req.decode<SSLInspectConfig>();
  if (body.bump_port < 0 || body.bump_port > 65535) return api::Failure{400, "invalid bump_port"};
  for (const std::string& e : body.bypass_list) {
    if (!bypassDomain(e)) return api::Failure{400, "invalid bypass entry: " + e};
  }
  if (body.bump_port == 0) body.bump_port = kDefaultBumpPort;
  if (body.log_level.empty()) body.log_level = "summary";
  // An omitted list is saved as configured-empty: the start-up seed leaves it.
  if (body.bypass_list.isNil()) body.bypass_list = json::Slice<std::string>::emptyList();

  SSLInspectConfig saved;
  const auto r = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    body.cert_generated = cfg.ssl_inspect.cert_generated;
    body.cert_fingerprint_sha256 = cfg.ssl_inspect.cert_fingerprint_sha256;
    body.cert_valid_until = cfg.ssl_inspect.cert_valid_until;
    cfg.ssl_inspect = body;
    saved = body;
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;

  // The include's check puts the previous one back: two saves must not
  // interleave there.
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
  reply["saved"] = true;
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
  return api::Reply::json(200, reply);
}

}  // namespace

api::Result handleSSLInspectConfig(const api::Request& req) {
  if (req.method() == "GET") return getConfig();
  if (req.method() == "PUT") return putConfig(req);
  return api::Failure{405, "method not allowed"};
}

}  // namespace zyt::inspection
