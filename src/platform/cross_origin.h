#pragma once
// Requests that would change state on behalf of a page of another origin. A
// browser sends the session cookie (SameSite=Lax) with requests from any page
// of the same site, the sign-in page on the agent's port among them, so the
// cookie alone proves nothing about who asked. What a browser marks as
// cross-origin is refused before any handler runs; requests without these
// headers (scripts, curl) are not a browser's and pass.
#include <string>
#include <string_view>

namespace zyt {

inline constexpr std::string_view kCrossOriginRefusal = "cross-origin request refused";

struct RequestOrigin {
  std::string_view method;
  std::string_view secFetchSite;   // "Sec-Fetch-Site"; empty when absent
  std::string_view origin;         // "Origin"
  std::string_view host;           // "Host"
  std::string_view forwardedHost;  // "X-Forwarded-Host", set by a reverse proxy
};

// True for a POST, PUT, PATCH or DELETE that a browser sent from another
// origin: "Sec-Fetch-Site" neither "same-origin" nor "none"; without it, an
// "Origin" whose host and port are not those the request was sent to (the
// first "X-Forwarded-Host" item when there is one, else "Host").
bool crossOriginWrite(const RequestOrigin& r);

// The same for a request of the HTTP library (anything with get_header_value).
template <class Request>
bool crossOriginWrite(const Request& req) {
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  const std::string origin = req.get_header_value("Origin");
  const std::string host = req.get_header_value("Host");
  const std::string forwarded = req.get_header_value("X-Forwarded-Host");
  return crossOriginWrite(RequestOrigin{req.method, site, origin, host, forwarded});
}

inline constexpr std::string_view kForeignHostRefusal = "request for another host refused";

// True when a host the request names ("Host", and the first
// "X-Forwarded-Host" item when there is one) is neither an address literal,
// "localhost" nor `hostName`, in any letter case, with or without a port. A
// page whose name an attacker re-points at the appliance is same-origin to
// itself, so only the name it was loaded under gives it away; "Host" is the
// one header such a page cannot set, so a forwarded name never stands in
// for it. A request naming no host is not a browser's and passes.
bool foreignHost(std::string_view host, std::string_view forwardedHost, std::string_view hostName);

template <class Request>
bool foreignHost(const Request& req, std::string_view hostName) {
  return foreignHost(req.get_header_value("Host"), req.get_header_value("X-Forwarded-Host"),
                     hostName);
}

// The appliance's host name as "/etc/hostname" holds it, trimmed.
std::string applianceHostName();

}  // namespace zyt
