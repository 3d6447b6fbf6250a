#include "core/keep_alive.h"

namespace zyt::core {

bool lingersAfterReply(const Conn& c) {
  return c.parsed.refusal || c.bodyStatus ||
         (c.parsed.body != RequestHead::Body::None && !c.bodyRead);
}

bool closesAfterReply(const Conn& c) { return !c.parsed.keepAlive || lingersAfterReply(c); }

void awaitNext(Conn& c, std::chrono::milliseconds idle) {
  c.state = Conn::Idle;
  c.first = false;
  c.moved = Clock::now();
  c.deadline = c.moved + idle;
}

bool replySent(const Conn& c) {
  return !c.aborted && c.state == Conn::Writing && !c.replyLeft() && c.out.empty();
}

bool waitsIdle(const Conn& c, bool sent) {
  return sent && !c.closeAfter && c.in.empty() && !c.unread && !c.peerShut;
}

void closeAtPeerEnd(Conn& c, bool sent) {
  if (sent && c.in.empty() && !c.unread && c.peerShut) c.closeAfter = true;
}

}  // namespace zyt::core
