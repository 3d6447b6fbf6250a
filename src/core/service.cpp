#include "core/service.h"

#include <cstdlib>

#include "core/http_server.h"
#include "core/middleware.h"
#include "platform/log.h"

namespace zyt::core {

std::string apiListenAddress() {
  const char* a = std::getenv("ZYT_API_ADDR");
  return a && *a ? a : "127.0.0.1:8080";
}

int runApi(const StartupSteps& steps, const std::function<void(Router&)>& registerRoutes) {
  runStartup(steps);
  static Router router;
  registerRoutes(router);
  HttpServer server(withLog([](const httplib::Request& req, httplib::Response& res) {
    router.serve(req, res);
  }));
  const std::string addr = apiListenAddress();
  logf("zyt-api listening on {}", addr);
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

}  // namespace zyt::core
