#include "platform/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "platform/text.h"
#include "platform/netaddr.h"

namespace zyt {

bool parseSockaddr(std::string_view hostport, sockaddr_storage& sa, socklen_t& len) {
  std::string host;
  std::string port;
  if (net::splitHostPort(hostport, host, port)) return false;
  int64_t portNum = 0;
  if (text::atoi(port, portNum) || portNum < 0 || portNum > 65535) return false;
  const auto ip = net::parseIP(host);
  if (!ip) return false;
  std::memset(&sa, 0, sizeof sa);
  if (ip->is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(portNum));
    std::memcpy(&in->sin_addr, ip->bytes16() + 12, 4);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(portNum));
    std::memcpy(&in6->sin6_addr, ip->bytes16(), 16);
    len = sizeof *in6;
  }
  return true;
}

}  // namespace zyt
