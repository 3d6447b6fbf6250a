#pragma once
// After refusing a request whose body was not read, the rest of its body is
// read away before the close, so that the close does not reset the
// connection before the peer (a proxy still sending the body it buffered,
// say) has read the reply: the declared length, or up to the peer's close,
// and at most kLingerBytes, within the request's deadline but no less than
// kLinger. A slice per turn of the loop, so that a peer that sends fast
// cannot hold the loop, and every other connection, for the whole of what
// it sends.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/connections.h"

namespace zyt::core {

inline constexpr uint64_t kLingerBytes = uint64_t{128} << 20;
inline constexpr std::chrono::milliseconds kLinger{1000};
// What one loop turn reads away for one connection.
inline constexpr size_t kLingerSlice = 4 * kReadStep;

// Refused with its body unread, and the reply sent: the end is closed
// (RFC 9112 §9.6) and the rest of the body is to be read away, by
// `requestEnd` at the latest unless kLinger is longer.
void startLinger(Conn& c, Clock::time_point requestEnd);

// The lingering connections whose socket held more than a slice.
class Lingering {
 public:
  // Reads away a slice of what `c` sends; true once it is all read or the
  // peer has gone, and the connection is to close.
  bool readSlice(Conn& c);
  // Whether one waits for the loop's next turn.
  bool empty() const { return queued_.empty(); }
  // Those queued, no longer marked so. Before the closed ones are freed: the
  // list may name them.
  std::vector<Conn*> takeQueued();
  void clear() { queued_.clear(); }

 private:
  std::vector<Conn*> queued_;
};

}  // namespace zyt::core
