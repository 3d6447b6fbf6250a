#include "core/request_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/reply.h"

namespace zyt::core {

// The head is read twice, by the parser and by the library: one bound.
static_assert(kHeadLineMax == CPPHTTPLIB_REQUEST_URI_MAX_LENGTH &&
              kHeadLineMax == CPPHTTPLIB_HEADER_MAX_LENGTH);

ssize_t ReqStream::read(char* ptr, size_t size) {
  if (aborted_) return -1;
  const size_t n = std::min(size, head_.size() - pos_);
  std::memcpy(ptr, head_.data() + pos_, n);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t ReqStream::write(const char* ptr, size_t size) {
  if (aborted_) return -1;
  if (const api::Reply::Part* p = api::detail::partInFlight();
      p && ptr >= (*p)->data() && ptr + size <= (*p)->data() + (*p)->size()) {
    c_.shared.push_back({*p, static_cast<size_t>(ptr - (*p)->data()), size});
  } else if (!c_.shared.empty()) {
    c_.shared.push_back({std::make_shared<const std::string>(ptr, size), 0, size});
  } else {
    c_.out.append(ptr, size);
  }
  return static_cast<ssize_t>(size);
}

void ReqStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = c_.peerIp;
  port = c_.peerPort;
}

void ReqStream::get_local_ip_and_port(std::string& ip, int& port) const {
  if (c_.localPort < 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    c_.localPort = 0;
    if (getsockname(c_.fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      c_.localIp = sockaddrHost(ss);
      c_.localPort = sockaddrPort(ss);
    }
  }
  ip = c_.localIp;
  port = c_.localPort;
}

std::string libraryHead(const Conn& c) {
  const size_t query = c.parsed.target.find('?');
  if (query == std::string_view::npos ||
      c.parsed.target.find('?', query + 1) == std::string_view::npos) {
    return {};
  }
  std::string target(c.parsed.target.substr(0, query + 1));
  for (const char ch : c.parsed.target.substr(query + 1)) {
    if (ch == '?') {
      target += "%3F";
    } else {
      target += ch;
    }
  }
  const size_t at = static_cast<size_t>(c.parsed.target.data() - c.head.data());
  return c.head.substr(0, at) + target + c.head.substr(at + c.parsed.target.size());
}

httplib::Request limitRequest(const Conn& c) {
  httplib::Request req;
  req.method = c.parsed.method;
  req.target = c.parsed.target;
  req.version = c.parsed.version;
  req.path = httplib::detail::decode_url(req.target.substr(0, req.target.find('?')), false);
  for (const HeadField& f : c.parsed.fields) {
    if (f.value.empty()) continue;
    const bool cookie = equalFoldASCII(f.name, "Cookie");
    req.headers.emplace(std::string(f.name), cookie ? std::string(f.value)
                                                    : httplib::detail::decode_url(
                                                          std::string(f.value), false));
  }
  req.remote_addr = c.peerIp;
  req.remote_port = c.peerPort;
  return req;
}

void asSent(const Conn& c, httplib::Request& req) {
  // Handlers that serve ranges read the header themselves; left here, the
  // library would cut every other reply to the range and keep 200.
  req.ranges.clear();
  // A session token is compared as the client sent it, not as the library's
  // %-decoding of header values makes it.
  req.headers.erase("Cookie");
  c.forEachCookie([&](std::string_view v) { req.headers.emplace("Cookie", std::string(v)); });
  // The server answers "100-continue" itself, before the body is read.
  req.headers.erase("Expect");
  req.target = std::string(c.parsed.target);
}

}  // namespace zyt::core
