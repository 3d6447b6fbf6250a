#pragma once
// The request middleware and the reachability signal: the time of the latest
// request that came from a real client rather than from the appliance itself.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http_server.h"
#include "platform/activity.h"

namespace zyt::core {

// The peer address, or for a loopback peer (the local reverse proxy) the
// "X-Real-IP" header, else the first item of "X-Forwarded-For".
std::string clientIPForReachability(const httplib::Request& req);
void noteExternalRequest(std::string_view address);
// The client whose failed sign-ins are counted: for a loopback peer the
// proxy's "X-Real-IP" when it holds an address, else the peer itself.
// "X-Forwarded-For" plays no part: the client writes it.
std::string clientIPForLimits(const httplib::Request& req);

// Notes the reachability signal, runs the handler and writes the access line
// "METHOD PATH DURATION".
Handler withLog(Handler next);

}  // namespace zyt::core
