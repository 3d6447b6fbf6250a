#include "core/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/heap_release.h"
#include "platform/netaddr.h"

namespace zyt::core {

namespace {
// After a flood, freed memory is handed back once this many connections
// have come down to an eighth.
constexpr size_t kTrimPeak = 256;
}  // namespace

// Made on first use: a thread-local array would be cleared, and so kept
// resident, in every thread the process starts.
char* readBuffer() {
  static thread_local std::unique_ptr<char[]> scratch;
  if (!scratch) scratch = std::make_unique_for_overwrite<char[]>(kReadStep);
  return scratch.get();
}

std::string sockaddrHost(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return buf;
  }
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  return net::IP::fromBytes16(a6->sin6_addr.s6_addr).str();
}

int sockaddrPort(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
}

int Conn::takeHeader() {
  switch (scanner.scan(in)) {
    case HeadScanner::Result::More: return 0;
    case HeadScanner::Result::TooLarge: return -1;
    case HeadScanner::Result::Whole: break;
  }
  head.assign(in, scanner.begin(), scanner.end() - scanner.begin());
  in.erase(0, scanner.end());
  scanner.reset();
  parseHead(head, parsed);
  return 1;
}

bool Conn::chunkLineDone(size_t& at, int& status) {
  while (at < in.size()) {
    const char c = in[at++];
    if (c == '\n') {
      if (chunkLine.empty() || chunkLine.back() != '\r') {
        status = 400;
        return false;
      }
      chunkLine.pop_back();
      return true;
    }
    // Its CR is in, its LF not yet.
    if (chunkLine.size() + 1 >= kHeadLineMax) {
      status = 400;
      return false;
    }
    chunkLine.push_back(c);
  }
  return false;
}

bool Conn::takeBody() {
  if (parsed.body == RequestHead::Body::Length) {
    const uint64_t length = parsed.length;
    // Reserved whole only once a good part of it has come, so that slow
    // bodies declared large cost what they sent.
    if (body.capacity() < length &&
        body.size() + in.size() >= std::min<uint64_t>(length, kReadStep)) {
      body.reserve(length);
    }
    const size_t take = std::min<uint64_t>(length - body.size(), in.size());
    body.append(in, 0, take);
    in.erase(0, take);
    bodyRead = body.size() == length;
    return bodyRead;
  }
  size_t at = 0;
  int status = 0;
  while (!bodyRead && !status) {
    if (chunk == Size || chunk == Trailer) {
      if (!chunkLineDone(at, status)) break;
      if (chunk == Trailer) {
        // Trailer lines up to the blank line; their fields are not kept.
        bodyRead = chunkLine.empty();
        if (!bodyRead && !isTrailerLine(chunkLine)) status = 400;
        chunkLine.clear();
        continue;
      }
      uint64_t size = 0;
      if (!parseChunkSize(chunkLine, size)) status = 400;
      chunkLine.clear();
      if (status) break;
      if (size == 0) {
        chunk = Trailer;
      } else if (size > limit - body.size()) {
        status = 413;
      } else {
        if (body.capacity() < body.size() + size) {
          body.reserve(std::min<size_t>(limit, std::max(body.size() + size, 2 * body.capacity())));
        }
        chunkLeft = size;
        chunk = Data;
      }
    } else if (chunk == Data) {
      const size_t take = std::min<uint64_t>(chunkLeft, in.size() - at);
      if (take == 0) break;
      body.append(in, at, take);
      at += take;
      chunkLeft -= take;
      if (chunkLeft == 0) chunk = DataEnd;
    } else {
      if (in.size() - at < 2) break;
      if (in[at] != '\r' || in[at + 1] != '\n') status = 400;
      at += 2;
      chunk = Size;
    }
  }
  in.erase(0, at);
  if (status) bodyStatus = status;
  return bodyRead || bodyStatus;
}

Conn::Sent Conn::flush() {
  while (outPos < out.size()) {
    const ssize_t n = ::send(fd, out.data() + outPos, out.size() - outPos, MSG_NOSIGNAL);
    if (n > 0) {
      outPos += static_cast<size_t>(n);
      moved = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::Wait;
    return Sent::Failed;
  }
  while (sharedAt < shared.size()) {
    SharedPart& p = shared[sharedAt];
    if (p.len == 0) {
      ++sharedAt;
      continue;
    }
    const ssize_t n = ::send(fd, p.buf->data() + p.off, p.len, MSG_NOSIGNAL);
    if (n > 0) {
      p.off += static_cast<size_t>(n);
      p.len -= static_cast<size_t>(n);
      moved = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::Wait;
    return Sent::Failed;
  }
  shared.clear();
  sharedAt = 0;
  if (out.capacity() > kKeepBuffer) {
    heap::noteLarge(out.capacity());
    std::string().swap(out);
    heap::releaseAfterLargeWork();
  }
  out.clear();
  outPos = 0;
  return Sent::Done;
}

std::string addressKey(const sockaddr_storage& ss, bool loopbackUnlimited) {
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    const auto* b = reinterpret_cast<const unsigned char*>(&a->sin_addr);
    if (loopbackUnlimited && b[0] == 127) return {};
    return std::string(reinterpret_cast<const char*>(b), 4);
  }
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  const unsigned char* b = a6->sin6_addr.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
    if (loopbackUnlimited && b[12] == 127) return {};
    return std::string(reinterpret_cast<const char*>(b + 12), 4);
  }
  if (loopbackUnlimited && IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr)) return {};
  return std::string(reinterpret_cast<const char*>(b), 8) + "/64";
}

Candidate::Rank rankOf(const Conn& c, Clock::time_point now) {
  if (c.dead || c.withWorker()) return Candidate::None;
  // A reply the socket has taken nothing of for a moment waits on its
  // reader as an idle connection waits on its client: a reader that takes
  // a little now and then must not look busier than one that took it all.
  const bool stalled = c.state == Conn::Writing && !c.privileged && now - c.moved >= kStalledReply;
  // A fresh connection has yet to send its first request: it is judged by
  // its progress, or a flood of newcomers would close each other's.
  const bool waiting = (c.state == Conn::Idle && !c.first) || c.state == Conn::Linger || stalled;
  if (c.privileged) return waiting ? Candidate::KeptWaiting : Candidate::None;
  return waiting ? Candidate::Waiting : isFresh(c, now) ? Candidate::Fresh : Candidate::Inside;
}

Candidate leastProgress(const std::vector<Conn*>& among, Clock::time_point now) {
  Candidate best;
  for (Conn* c : among) {
    const Candidate::Rank rank = rankOf(*c, now);
    if (rank == Candidate::None) continue;
    if (rank < best.rank || (rank == best.rank && c->moved < best.conn->moved)) {
      best = {c, rank};
    }
  }
  return best;
}

void Connections::add(Conn* c) {
  c->index = conns_.size();
  conns_.push_back(c);
  if (c->limited) ++perAddress_[c->addrKey];
  peakSinceTrim_ = std::max(peakSinceTrim_, conns_.size());
}

void Connections::forget(Conn& c) {
  Conn* last = conns_.back();
  conns_[c.index] = last;
  last->index = c.index;
  conns_.pop_back();
  if (c.limited) {
    auto it = perAddress_.find(c.addrKey);
    if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
  }
  forgotten_.push_back(&c);
}

void Connections::freeForgotten() {
  for (Conn* c : forgotten_) delete c;
  forgotten_.clear();
}

namespace {
bool closedByWorker(const Conn* c) { return c->fdClosed.load(std::memory_order_acquire); }
}  // namespace

bool Connections::full(size_t limit) const {
  return conns_.size() >= limit &&
         conns_.size() - static_cast<size_t>(
                             std::count_if(conns_.begin(), conns_.end(), closedByWorker)) >=
             limit;
}

bool Connections::addressFull(const Conn& c, size_t limit, std::vector<Conn*>& same) const {
  const auto it = perAddress_.find(c.addrKey);
  if (it == perAddress_.end() || it->second < limit) return false;
  size_t open = 0;
  for (Conn* o : conns_) {
    if (!o->limited || o->addrKey != c.addrKey) continue;
    same.push_back(o);
    if (!closedByWorker(o)) ++open;
  }
  return open >= limit;
}

bool Connections::shrunkAfterFlood() {
  if (peakSinceTrim_ < kTrimPeak || conns_.size() > peakSinceTrim_ / 8) return false;
  peakSinceTrim_ = conns_.size();
  return true;
}

}  // namespace zyt::core
