#pragma once
// The short replies of requests and connections the server refuses itself,
// and the log line that says why: no handler sees them, so the access log
// would not.
#include <string>
#include <string_view>

#include "core/connections.h"

namespace httplib {
struct Response;
}

namespace zyt::core {

inline constexpr std::string_view kTooLarge = "body larger than its limit";

// Through the library, for a request it reads: the status line as text, or
// {"error": "request body too large"} as JSON for a 413 when `json`.
void refuse(httplib::Response& res, int status, bool json);

// The same reply whole, for a request the library is not to read.
std::string refusalReply(int status, std::string_view extraHeaders = {});

// Why the server refused the request `c` holds, status and reason.
void logRefusal(const Conn& c, int status);

// A head refused on the loop: its reply in `c.out`, sent before the
// connection lingers and closes. The caller gives it its deadline.
void refuseHead(Conn& c);

// A request that would wait past the parked share is asked to come back
// (503 with Retry-After), its connection then closed; sent at once.
void refuseParked(Conn& c);

// A connection the server cannot take on gets a short 503 and is closed. The
// request already received is read away first, so that closing does not reset
// the connection before the client has read the reply. It runs on the loop,
// so it never waits and reads only a little.
void refuseConnection(int fd);

}  // namespace zyt::core
