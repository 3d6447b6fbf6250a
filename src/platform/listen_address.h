#pragma once
// The address a program listens on, for the programs themselves and for the
// loopback checks that call the API.
#include <string>

namespace zyt {

// The value of the environment variable `env`, else `fallback`.
std::string listenAddress(const std::string& env, const std::string& fallback);
// zyt-api's address, which its own loopback health checks use as well.
std::string apiListenAddress();

}  // namespace zyt
