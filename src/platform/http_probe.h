#pragma once
// A plain-HTTP GET of the appliance's own service, as its health checks make
// it: no proxy, no redirect, the whole exchange within one limit.
#include <chrono>
#include <string>

namespace zyt {

struct HttpProbe {
  enum Failure { None, Connect, Read, Write, Timeout, Other } failure = None;
  int status = 0;      // the answer's status when failure is None
  std::string detail;  // the transport's own text for Other
};

// `host` is a name or an address (IPv6 without brackets).
HttpProbe probeHttp(const std::string& host, int port, const std::string& path,
                    std::chrono::milliseconds limit);

}  // namespace zyt
