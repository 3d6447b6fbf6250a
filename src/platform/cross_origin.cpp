#include "platform/cross_origin.h"

#include <optional>

#include "platform/files.h"
#include "platform/netaddr.h"
#include "platform/root.h"
#include "platform/text.h"

namespace zyt {

namespace {

struct HostPort {
  std::string host;  // lower case, without IPv6 brackets
  std::string port;  // empty when not given
};

// "host", "host:port", "[v6]" or "[v6]:port"; nullopt when malformed.
std::optional<HostPort> parseHostPort(std::string_view s) {
  HostPort hp;
  if (s.starts_with("[")) {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = std::string(s.substr(1, close - 1));
    const std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(":")) return std::nullopt;
      hp.port = std::string(rest.substr(1));
    }
  } else {
    const size_t colon = s.find(':');
    if (colon != std::string_view::npos && s.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    hp.host = std::string(s.substr(0, colon));
    if (colon != std::string_view::npos) hp.port = std::string(s.substr(colon + 1));
  }
  if (hp.host.empty()) return std::nullopt;
  hp.host = text::toLower(hp.host);
  return hp;
}

bool sameOrigin(std::string_view origin, std::string_view target) {
  // A serialised origin is "scheme://host[:port]"; "null" and anything else
  // cannot be shown to be ours.
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = text::toLower(origin.substr(0, sep));
  const auto from = parseHostPort(origin.substr(sep + 3));
  const auto to = parseHostPort(text::trimSpace(target));
  if (!from || !to) return false;
  const std::string defaultPort = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  const std::string fromPort = from->port.empty() ? defaultPort : from->port;
  const std::string toPort = to->port.empty() ? defaultPort : to->port;
  return from->host == to->host && fromPort == toPort;
}

}  // namespace

bool crossOriginWrite(const RequestOrigin& r) {
  if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH" && r.method != "DELETE") {
    return false;
  }
  if (!r.secFetchSite.empty()) {
    const std::string_view site = text::trimSpace(r.secFetchSite);
    return site != "same-origin" && site != "none";
  }
  if (r.origin.empty()) return false;
  // Behind more than one proxy the first item names the host the browser asked.
  const std::string_view forwarded =
      text::trimSpace(r.forwardedHost.substr(0, r.forwardedHost.find(',')));
  return !sameOrigin(text::trimSpace(r.origin), forwarded.empty() ? r.host : forwarded);
}

namespace {

bool foreignName(std::string_view named, std::string_view hostName) {
  named = text::trimSpace(named);
  if (named.empty()) return false;
  const auto hp = parseHostPort(named);
  if (!hp) return true;
  std::string name = hp->host;
  if (name.ends_with('.')) name.pop_back();
  if (net::parseIP(name) || name == "localhost") return false;
  const std::string ours = text::toLower(text::trimSpace(hostName));
  return ours.empty() || name != ours;
}

}  // namespace

bool foreignHost(std::string_view host, std::string_view forwardedHost, std::string_view hostName) {
  return foreignName(host, hostName) ||
         foreignName(forwardedHost.substr(0, forwardedHost.find(',')), hostName);
}

std::string applianceHostName() {
  std::string text;
  if (readFile(sysPath("/etc/hostname"), text)) return {};
  return std::string(text::trimSpace(text));
}

}  // namespace zyt
