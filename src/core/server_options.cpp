#include "core/server_options.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "core/request_parser.h"

namespace zyt::core {

namespace {

// Descriptors kept free for files, pipes to children and outbound sockets
// when the connection cap is derived from the descriptor limit.
constexpr size_t kReservedDescriptors = 256;

}  // namespace

std::chrono::milliseconds replyTime(const HttpServerOptions& o, size_t bytes) {
  return o.writeTimeout + std::chrono::milliseconds(bytes * 1000 / std::max<size_t>(1, o.replyRate));
}

size_t raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(rl.rlim_cur);
}

std::chrono::milliseconds requestTimeoutFor(const HttpServerOptions& options, size_t bodyLimit) {
  // Bounded so that a limit of "anything" still gives a deadline in range.
  const size_t whole = bodyLimit / kDefaultBodyLimit + (bodyLimit % kDefaultBodyLimit != 0);
  const size_t units = std::clamp<size_t>(whole, 1, 1024);
  return options.requestTimeout * static_cast<long>(units);
}

void applyRequestTimeoutSetting(HttpServerOptions& options) {
  const char* v = std::getenv("ZYT_REQUEST_TIMEOUT_MS");
  uint64_t ms = 0;
  if (!v || !parseDigits(v, ms) || ms == 0 || ms > 3600000) return;
  options.requestTimeout = std::chrono::milliseconds(ms);
  options.headerTimeout = std::min(options.headerTimeout, options.requestTimeout);
}

size_t connectionCapFor(const HttpServerOptions& options, size_t fileLimit) {
  return std::min(options.maxConnections,
                  fileLimit > 2 * kReservedDescriptors ? fileLimit - kReservedDescriptors
                                                       : fileLimit / 2);
}

}  // namespace zyt::core
