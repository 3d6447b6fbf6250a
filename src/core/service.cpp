#include "core/service.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

#include "core/http_server.h"
#include "core/middleware.h"
#include "platform/config_file.h"
#include "platform/log.h"
#include "platform/text.h"

namespace zyt::core {

namespace {
constexpr size_t kPageCostPerFileByte = 8;
}  // namespace

int runService(ServiceSpec service) {
  runStartup(service.steps);
  // Lives as long as the process: connection tasks may still run at exit.
  static SessionStore noSessions;
  static SessionStore& sessions = service.sessions ? *service.sessions : noSessions;
  static auto& router = *new Router(sessions);
  router.add(std::move(service.routes));
  HttpServer::Options options;
  // Judged from the header alone, so a stranger's body is refused unread.
  options.bodyLimit = [](const httplib::Request& req) { return router.bodyLimitFor(req); };
  // A signed-in administrator's request is never closed to make room; behind
  // the proxy every client is loopback, so only direct peers count per address.
  options.privileged = [](const httplib::Request& req) { return sessions.current(req).has_value(); };
  options.quick = [](const httplib::Request& req) { return router.quick(req); };
  options.maxPerAddress = kConnectionsPerAddress;
  options.loopbackUnlimited = true;
  options.jsonTooLarge = true;
  // Signed-in pages must not stay in the browser's cache past a sign-out.
  options.noStore = [](const httplib::Request& req) { return !router.cacheable(req); };
  // A page decodes and encodes what it reads of the configuration file: the
  // largest take about eight times the file's size at their peak.
  // Readers of a page kept per version of the file add nothing.
  options.slowCost = [](const httplib::Request& req) -> size_t {
    if (router.readsSharedPage(req)) return 0;
    const auto stamp = config::fileStamp();
    return stamp ? static_cast<size_t>(stamp->size) * kPageCostPerFileByte : 0;
  };
  applyRequestTimeoutSetting(options);
  HttpServer server(withLog([](const httplib::Request& req, httplib::Response& res) {
                      router.serve(req, res);
                    }),
                    options);
  const std::string addr = listenAddress(service.addrEnv, service.defaultAddr);
  logf("{} listening on {}", service.name, addr);
  if (auto err = server.bind(addr)) {
    logLine(err.message());
    return 1;
  }
  if (auto err = server.serve()) {
    logLine(err.message());
    return 1;
  }
  return 0;
}

std::optional<int> refuseArguments(int argc, char** argv, std::string_view usage) {
  if (argc <= 1) return std::nullopt;
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  const std::string refused =
      fmt::format("{}: unexpected argument {}\n", argv[0], text::quote(argv[1]));
  std::fwrite(refused.data(), 1, refused.size(), stderr);
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  return 2;
}

}  // namespace zyt::core
