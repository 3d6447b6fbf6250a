#pragma once
// Socket addresses from the "ip:port" texts listen and dial settings use
// ("[ip6]:port" for IPv6).
#include <sys/socket.h>

#include <string_view>

namespace zyt {

// False when the text is not an IP literal with a port of 0-65535; host
// names are not looked up.
bool parseSockaddr(std::string_view hostport, sockaddr_storage& sa, socklen_t& len);

}  // namespace zyt
