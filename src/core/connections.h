#pragma once
// The server's client connections: the state of each, the list the loop keeps
// with the count per client address, and which one goes when a newcomer finds
// no room. Owned by the loop; a worker touches a connection only while its
// `owner` says so.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/request_parser.h"

namespace zyt::core {

struct ParkTicket;

using Clock = std::chrono::steady_clock;

// One read from a socket at most.
inline constexpr size_t kReadStep = 64 * 1024;
// Buffers above this are given back once their bytes are used.
inline constexpr size_t kKeepBuffer = 64 * 1024;
// A reply whose socket has taken none of it for this long waits on its reader.
inline constexpr std::chrono::milliseconds kStalledReply{50};
// A working server reads and answers a new connection well within this; till
// then it is closed at the cap only when nothing older can be.
inline constexpr std::chrono::milliseconds kFreshGrace{100};

struct Conn {
  enum State {
    Idle,     // waits for the first byte of a request
    Header,   // reads a request's header
    Body,     // reads its body
    Ready,    // whole, with a worker (or waiting for one)
    Writing,  // its reply is on its way
    Linger,   // refused unread: what the peer still sends is read away
    Parked,   // whole, waiting off the workers to be served again (core/park.h)
  };
  static constexpr size_t kStates = Parked + 1;
  int fd = -1;
  State state = Idle;
  // Who may touch it: the loop, or a worker (the loop keeps its hands off,
  // and notes that the socket stirred meanwhile).
  enum Owner { Loop, Worker, WorkerStirred };
  std::atomic<int> owner{Loop};
  bool withWorker() const { return owner.load(std::memory_order_acquire) != Loop; }
  bool dead = false;
  // Closed by the worker that sent its last reply; the loop only forgets it.
  std::atomic<bool> fdClosed{false};
  bool first = true;  // no request yet: the first one's limits count from the accept
  bool privileged = false;
  bool quick = false;  // its handler answers at once (HttpServerOptions::quick)
  bool limited = false;
  bool wantOut = false;
  // The last read filled its buffer: the socket may hold more, and an
  // edge-triggered socket tells of it no more.
  bool unread = false;
  // The peer has ended its sending side: once its requests are answered the
  // connection is done.
  bool peerShut = false;
  size_t index = 0;  // in the server's list
  std::string addrKey, peerIp, localIp;
  int peerPort = 0, localPort = -1;
  Clock::time_point start, deadline, moved;

  // Received and not yet taken, and how far the head's end was looked for.
  std::string in;
  HeadScanner scanner;

  // The request being read: its head, judged (`parsed` points into `head`;
  // its refusal may become 413 once the body's limit is known).
  std::string head, body;
  RequestHead parsed;
  bool judged = false, bodyRead = false, aborted = false;
  int bodyStatus = 0;  // 400, 408 or 413 found while reading the body
  size_t limit = 0;
  enum Chunk { Size, Data, DataEnd, Trailer } chunk = Size;
  uint64_t chunkLeft = 0;
  std::string chunkLine;

  // While parked: what its handler kept, and its wake-up (or the time it is due).
  std::shared_ptr<void> kept;
  std::shared_ptr<ParkTicket> ticket;
  Clock::time_point wakeAt{};
  // When its request was first served, however often it parked since.
  Clock::time_point servedAt{};
  bool servedAgain = false;  // the request parked and is served again
  bool parkSlot = false;     // holds a place of the parked share

  // The reply: `out`, then parts sent from buffers other replies share.
  std::string out;
  size_t outPos = 0;
  struct SharedPart {
    std::shared_ptr<const std::string> buf;
    size_t off = 0, len = 0;
  };
  std::vector<SharedPart> shared;
  size_t sharedAt = 0;
  bool replyLeft() const { return outPos < out.size() || sharedAt < shared.size(); }
  size_t replyBytes() const {
    size_t n = out.size();
    for (const SharedPart& p : shared) n += p.len;
    return n;
  }
  bool closeAfter = false, lingerAfter = false;
  uint64_t lingerLeft = 0;  // Linger: bytes still to read away
  bool lingerQueued = false;  // its next slice waits for the loop's next turn

  void resetRequest() {
    head.clear();
    if (body.capacity() > kKeepBuffer) std::string().swap(body);
    body.clear();
    scanner.reset();
    parsed.clear();
    judged = bodyRead = false;
    bodyStatus = 0;
    limit = 0;
    chunk = Size;
    chunkLeft = 0;
    chunkLine.clear();
    closeAfter = lingerAfter = false;
    kept.reset();
    ticket.reset();
  }

  // 1 when the head is complete (then in `head` and judged), 0 for more, -1
  // to drop.
  int takeHeader();

  // The raw values of the request's Cookie lines, as sent.
  template <class F>
  void forEachCookie(F f) const {
    for (const HeadField& h : parsed.fields) {
      if (!h.value.empty() && equalFoldASCII(h.name, "Cookie")) f(h.value);
    }
  }

  // Moves what has arrived of the body into `body`; true once it is whole or
  // refused (bodyStatus).
  bool takeBody();

  enum class Sent { Done, Wait, Failed };
  Sent flush();

 private:
  // A line of the chunked framing, without its CRLF; false while incomplete.
  // 400 in `status` for one that is too long or ends in a bare LF.
  bool chunkLineDone(size_t& at, int& status);
};

// One buffer of kReadStep per reading thread, so that a connection holds only
// the bytes it was sent.
char* readBuffer();

// A socket address's host, as text, and its port.
std::string sockaddrHost(const sockaddr_storage& ss);
int sockaddrPort(const sockaddr_storage& ss);

// The client address a per-address limit counts: an IPv4 address (mapped
// ones included) whole, an IPv6 one by its /64. Empty for loopback when
// loopback is not limited.
std::string addressKey(const sockaddr_storage& ss, bool loopbackUnlimited);

// Only just accepted and not yet served.
inline bool isFresh(const Conn& c, Clock::time_point now) {
  return c.first && now - c.start < kFreshGrace;
}

// The connection that has made the least progress among those the loop may
// close, and how it ranks: waiting for its next request, lingering, or with
// a reply its peer has stopped reading; inside a request (or yet to send its
// first, past kFreshGrace); fresh; kept (privileged) and waiting; none.
// Within a rank, the one that moved a byte longest ago. Never one with a
// worker or a kept one inside a request.
struct Candidate {
  enum Rank { Waiting, Inside, Fresh, KeptWaiting, None };
  static constexpr size_t kRanks = None + 1;
  Conn* conn = nullptr;
  Rank rank = None;
};
// Where `c` ranks now; None: it may not be closed for another now.
Candidate::Rank rankOf(const Conn& c, Clock::time_point now);
Candidate leastProgress(const std::vector<Conn*>& among, Clock::time_point now);

// The loop's connections, in no order, and how many each limited client
// address holds.
class Connections {
 public:
  Connections() = default;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections() { freeForgotten(); }

  const std::vector<Conn*>& all() const { return conns_; }
  size_t size() const { return conns_.size(); }
  Conn& operator[](size_t i) const { return *conns_[i]; }

  void add(Conn* c);
  // Out of the list and the counts at once; freed by freeForgotten(), after
  // the round of events that may still name it.
  void forget(Conn& c);
  void freeForgotten();

  // A connection its worker has closed counts for nothing, though the loop
  // may not have taken it back yet: its peer may already have dialled again.
  // Whether `limit` open ones are in the list.
  bool full(size_t limit) const;
  // Whether `c`'s address holds `limit` open ones; they are then in `same`.
  bool addressFull(const Conn& c, size_t limit, std::vector<Conn*>& same) const;

  // True once, after a flood, when the list has come down to an eighth of
  // its peak: the time to hand freed memory back.
  bool shrunkAfterFlood();

 private:
  std::vector<Conn*> conns_;
  std::vector<Conn*> forgotten_;
  std::unordered_map<std::string, size_t> perAddress_;
  size_t peakSinceTrim_ = 0;
};

}  // namespace zyt::core
