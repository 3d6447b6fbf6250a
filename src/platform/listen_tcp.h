#pragma once
// A listening TCP socket for an "ip:port" address, as both programs' HTTP
// servers open theirs.
#include <string>

#include "platform/error.h"

namespace zyt {

// Binds and listens on `address` ("host:port", "[ip6]:port", ":port" for
// every address, port 0 for any free one); the descriptor is close-on-exec
// and has TCP_NODELAY set. Errors read as the Go listener's do.
Error listenTCP(const std::string& address, int& fd);

}  // namespace zyt
