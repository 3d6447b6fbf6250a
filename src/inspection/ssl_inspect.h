#pragma once
// TLS interception's effects: the bypass file of spliced domains, Squid's
// bump include, the LAN HTTPS redirect table and Squid's reload, and a
// save's apply of them all.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/ssl_inspect_config.h"
#include "platform/daemon_file.h"
#include "platform/error.h"
#include "platform/outcome.h"
#include "platform/json_value.h"

namespace zyt::inspection {

inline constexpr const char* kSSLBypassFile = "/var/lib/zyt/ssl-bypass.txt";
inline constexpr const char* kSSLBumpConf = "/etc/squid/conf.d/zyt-ssl-bump.conf";
// Squid parses its whole configuration, every include and list with it.
inline constexpr std::chrono::seconds kSquidParseDeadline{60};
inline constexpr const char* kSSLProxyScript = "/tmp/zyt-ssl-proxy.nft";
inline constexpr int64_t kDefaultBumpPort = 3130;

const std::vector<std::string>& defaultBypassList();
const std::vector<std::string>& cdnBypassDefeatsAV();

// A bypass entry as the bypass file holds it: trimmed, lower-cased, one
// leading "." dropped. Empty for an entry that is skipped (empty or "#...");
// nullopt for one that is not a domain.
std::optional<std::string> bypassDomain(std::string_view entry);
// The save's refusals (400 texts); a port of 0 is no refusal, the save
// takes the default.
Error validateSSLInspect(const SSLInspectConfig& cfg);

// The record for readers: defaults filled in, the certificate state read.
SSLInspectConfig enrichSSLState(SSLInspectConfig cfg);

Error writeBypassFile(const std::vector<std::string>& list);
std::string renderSSLBumpConf(const SSLInspectConfig& cfg);
// Squid's TLS include for `cfg`. With `checked` it must pass "squid -k parse"
// of the live configuration, and a refused one gives way to the previous.
DaemonFileResult installSSLBumpConf(const SSLInspectConfig& cfg, bool checked);
Error writeSSLBumpConf(const SSLInspectConfig& cfg);
std::string renderSslProxyScript(const std::vector<std::string>& lanIfaces, int64_t port);
Error applyNftHttpsRedirect(bool enabled, int64_t port);
// "squid -k reconfigure", else a restart of the unit; a reconfigure the
// restart made good goes to `warnings` when given.
Error reloadSquidConfig(Steps* warnings = nullptr);
std::vector<std::string> bypassWarnings(const std::vector<std::string>& list, bool enabled);

// A save's effects in order: the bypass file, Squid's include (an enabled
// one only when Squid accepts it), the redirect and antivirus, Squid's
// reload. The reply keys after "saved": warnings, notes and the antivirus
// state; a failed step is a warning, never an error.
json::Value applySSLInspect(const SSLInspectConfig& saved);

Error seedDefaultSSLInspect();

}  // namespace zyt::inspection
