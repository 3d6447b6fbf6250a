#include "platform/listen_tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/netaddr.h"

namespace zyt {

Error listenTCP(const std::string& address, int& fd) {
  std::string host, port;
  if (auto err = net::splitHostPort(address, host, port)) return errorf("listen tcp {}", err.message());
  int64_t portNum = 0;
  if (text::atoi(port, portNum) || portNum < 0 || portNum > 65535) {
    return errorf("listen tcp: address {}: invalid port", address);
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto ip = host.empty() ? std::optional<net::IP>() : net::parseIP(host);
  if (!host.empty() && !ip) return errorf("listen tcp: lookup {}: no such host", host);
  int family = AF_INET6;
  if (ip && ip->is4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(portNum));
    std::memcpy(&a->sin_addr, ip->bytes16() + 12, 4);
    family = AF_INET;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(portNum));
    if (ip) std::memcpy(&a->sin6_addr, ip->bytes16(), 16);
    len = sizeof *a;
  }
  const int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errorf("listen tcp {}: socket: {}", address, errnoText(errno));
  const int one = 1, zero = 0;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Replies go out as header and body writes; without this, delayed ACKs
  // hold every keep-alive reply back for tens of milliseconds.
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int e = errno;
    ::close(s);
    return errorf("listen tcp {}: bind: {}", address, errnoText(e));
  }
  if (::listen(s, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(s);
    return errorf("listen tcp {}: listen: {}", address, errnoText(e));
  }
  fd = s;
  return {};
}

}  // namespace zyt
