#pragma once
// TLS interception's effects: the bypass file of spliced domains, Squid's
// bump include, the LAN HTTPS redirect table and Squid's reload.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/ssl_inspect_config.h"
#include "platform/error.h"

namespace zyt::inspection {

inline constexpr const char* kSSLBypassFile = "/var/lib/zyt/ssl-bypass.txt";
inline constexpr const char* kSSLBumpConf = "/etc/squid/conf.d/zyt-ssl-bump.conf";
inline constexpr const char* kSSLProxyScript = "/tmp/zyt-ssl-proxy.nft";
inline constexpr int64_t kDefaultBumpPort = 3130;

const std::vector<std::string>& defaultBypassList();
const std::vector<std::string>& cdnBypassDefeatsAV();

// A bypass entry as the bypass file holds it: trimmed, lower-cased, one
// leading "." dropped. Empty for an entry that is skipped (empty or "#...");
// nullopt for one that is not a domain.
std::optional<std::string> bypassDomain(std::string_view entry);

// The record for readers: defaults filled in, the certificate state read.
SSLInspectConfig enrichSSLState(SSLInspectConfig cfg);

Error writeBypassFile(const std::vector<std::string>& list);
std::string renderSSLBumpConf(const SSLInspectConfig& cfg);
Error writeSSLBumpConf(const SSLInspectConfig& cfg);
std::string renderSslProxyScript(const std::vector<std::string>& lanIfaces, int64_t port);
Error applyNftHttpsRedirect(bool enabled, int64_t port);
Error reloadSquidConfig();
// "squid -k parse" over the whole configuration; the error carries its output.
Error checkSquidConfig();
std::vector<std::string> bypassWarnings(const std::vector<std::string>& list, bool enabled);

Error seedDefaultSSLInspect();

}  // namespace zyt::inspection
