#include "platform/listen_address.h"

#include <cstdlib>

namespace zyt {

std::string listenAddress(const std::string& env, const std::string& fallback) {
  const char* a = std::getenv(env.c_str());
  return a && *a ? a : fallback;
}

std::string apiListenAddress() { return listenAddress("ZYT_API_ADDR", "127.0.0.1:8080"); }

}  // namespace zyt
