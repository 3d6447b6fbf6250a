// zyt-identity-agent: the captive sign-in page for LAN browsers.
#include <cstdlib>
#include <string>

#include "identity-agent/api/agent_server.h"
#include "platform/log.h"

int main() {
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
