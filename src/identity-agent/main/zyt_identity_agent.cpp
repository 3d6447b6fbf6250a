// zyt-identity-agent: the captive sign-in page for LAN browsers.
#include <cstdlib>
#include <string>

#include "core/service.h"
#include "identity-agent/api/agent_server.h"
#include "platform/log.h"

namespace {

constexpr std::string_view kUsage =
    "usage: zyt-identity-agent\n"
    "Serves the captive sign-in page for LAN browsers on port 8089. It takes no arguments.\n";

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = zyt::core::refuseArguments(argc, argv, kUsage)) return *status;
  const char* env = std::getenv("ZYT_AGENT_ADDR");
  const std::string addr = env && *env ? env : ":8089";
  zyt::logf("zyt-identity-agent listening on {}", addr);
  zyt::agent::AgentServer server;
  if (auto err = server.bind(addr)) {
    zyt::logLine(err.message());
    return 1;
  }
  if (auto err = server.serve()) {
    zyt::logLine(err.message());
    return 1;
  }
  return 1;
}
