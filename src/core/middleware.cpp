#include "core/middleware.h"

#include <chrono>

#include "core/park.h"
#include "core/router.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/log.h"

namespace zyt::core {

namespace {

std::string hostOf(std::string_view address) {
  std::string host, port;
  if (net::splitHostPort(address, host, port)) return std::string(address);
  return host;
}

}  // namespace

std::string clientIPForReachability(const httplib::Request& req) {
  // Our server already hands over the peer's host without its port.
  const std::string& host = req.remote_addr;
  const auto ip = net::parseIP(host);
  if (ip && ip->isLoopback()) {
    const std::string realIp(text::trimSpace(req.get_header_value("X-Real-IP")));
    if (!realIp.empty()) return realIp;
    const std::string xff = req.get_header_value("X-Forwarded-For");
    if (!xff.empty()) {
      const std::string first(text::trimSpace(std::string_view(xff).substr(0, xff.find(','))));
      if (!first.empty()) return first;
    }
  }
  return host;
}

std::string clientIPForLimits(const httplib::Request& req) {
  const auto ip = net::parseIP(req.remote_addr);
  if (ip && ip->isLoopback()) {
    const std::string realIp = req.get_header_value("X-Real-IP");
    if (net::parseLooseIP(realIp)) return realIp;
  }
  return req.remote_addr;
}

void noteExternalRequest(std::string_view address) {
  const auto ip = net::parseIP(hostOf(address));
  if (!ip || ip->isLoopback()) return;
  lastExternalReqNano.store(text::nowUnixNano());
}

Handler withLog(Handler next) {
  return [next = std::move(next)](const httplib::Request& req, httplib::Response& res) {
    // A request served again after it parked is logged with its whole wait.
    const auto start = park::startedAt();
    noteExternalRequest(clientIPForReachability(req));
    next(req, res);
    // Logged once, when it is answered.
    if (park::requested()) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    logf("{} {} {}", req.method, parseRequestTarget(req.target).path,
         text::formatDuration(elapsed.count()));
  };
}

}  // namespace zyt::core
