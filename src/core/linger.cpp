#include "core/linger.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace zyt::core {

void startLinger(Conn& c, Clock::time_point requestEnd) {
  ::shutdown(c.fd, SHUT_WR);
  c.state = Conn::Linger;
  c.lingerLeft = kLingerBytes;
  // A length the head declared and the parser let through.
  if (c.parsed.body == RequestHead::Body::Length) {
    const uint64_t had = c.body.size() + c.in.size();
    c.lingerLeft = std::min(kLingerBytes, c.parsed.length > had ? c.parsed.length - had : 0);
  }
  c.in.clear();
  const auto now = Clock::now();
  c.deadline = std::max(requestEnd, now + kLinger);
}

bool Lingering::readSlice(Conn& c) {
  char* const sink = readBuffer();
  size_t slice = 0;
  while (c.lingerLeft > 0) {
    if (slice >= kLingerSlice) {
      if (!c.lingerQueued) {
        c.lingerQueued = true;
        queued_.push_back(&c);
      }
      return false;
    }
    const ssize_t n = ::recv(c.fd, sink, std::min<uint64_t>(kReadStep, c.lingerLeft), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) break;
    c.lingerLeft -= static_cast<uint64_t>(n);
    slice += static_cast<size_t>(n);
  }
  return true;
}

std::vector<Conn*> Lingering::takeQueued() {
  std::vector<Conn*> now;
  now.swap(queued_);
  for (Conn* c : now) c->lingerQueued = false;
  return now;
}

}  // namespace zyt::core
