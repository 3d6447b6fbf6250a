#pragma once
// Whether a connection stays for its next request once a reply is sent, as
// the head's parse and the server's own refusals decide, how it then waits,
// and its end once the peer has ended its sending side.
#include <chrono>

#include "core/connections.h"

namespace zyt::core {

// Whether the connection ends once this reply is sent: the head asked it, or
// the server refused the request or left its body unread.
bool lingersAfterReply(const Conn& c);
bool closesAfterReply(const Conn& c);

// Its reply sent, it waits for the next request for at most `idle`.
void awaitNext(Conn& c, std::chrono::milliseconds idle);

// On the worker that answered it: whether the reply went out whole, and
// whether the connection then needs nothing of the loop but the next edge
// of its socket (one whose socket may still hold bytes goes back through
// the loop).
bool replySent(const Conn& c);
bool waitsIdle(const Conn& c, bool sent);
// A peer that has ended its side with nothing more to answer: the
// connection is done.
void closeAtPeerEnd(Conn& c, bool sent);

}  // namespace zyt::core
