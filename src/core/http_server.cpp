#include "core/http_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "core/keep_alive.h"
#include "core/lanes.h"
#include "core/linger.h"
#include "core/parking.h"
#include "core/refusal_replies.h"
#include "core/request_parser.h"
#include "platform/heap_release.h"
#include "platform/listen_tcp.h"

namespace zyt::core {

namespace {

using Clock = std::chrono::steady_clock;

// How often the loop looks at every connection's deadline.
constexpr std::chrono::milliseconds kSweep{20};

bool temporaryAcceptError(int e) {
  switch (e) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

HttpServerOptions withHeaderTimeout(std::chrono::milliseconds headerTimeout) {
  HttpServerOptions o;
  o.headerTimeout = headerTimeout;
  return o;
}

}  // namespace

HttpServer::HttpServer(Handler handler, std::chrono::milliseconds headerTimeout)
    : HttpServer(std::move(handler), withHeaderTimeout(headerTimeout)) {}

HttpServer::HttpServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(std::move(options)) {
  routeThroughLibrary();
}

HttpServer::~HttpServer() { stop(); }

Error HttpServer::bind(const std::string& address) {
  static const size_t fileLimit = raiseOpenFileLimit();
  connectionCap_ = connectionCapFor(options_, fileLimit);
  parking_.setCap(connectionCap_);
  int fd = -1;
  if (Error e = listenTCP(address, fd)) return e;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = sockaddrPort(bound);
  std::lock_guard lk(mu_);
  listenFd_ = fd;
  // The library streams a chunked reply only while it believes it listens.
  svr_sock_ = fd;
  return {};
}

Error HttpServer::serve() {
  int lfd = -1;
  {
    std::lock_guard lk(mu_);
    if (listenFd_ < 0 || stopping_) return Error("serve: not listening");
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd_ < 0 || wakeFd_ < 0) return Error("serve: no event queue");
    serving_ = true;
    lfd = listenFd_;
    parking_.open(wakeFd_);
  }
  ::fcntl(lfd, F_SETFL, ::fcntl(lfd, F_GETFL) | O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, lfd, &ev);
  ev.data.ptr = &wakeFd_;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  pool_.start(std::max<size_t>(8, std::thread::hardware_concurrency()),
              [this](bool extra) { workerLoop(extra); });
  bytesRead_ = 0;
  counts_.open(wakeFd_);

  Error result;
  epoll_event events[256];
  auto lastSweep = Clock::now();
  while (!stopping_) {
    // Drains with more to read go on at once, after the others' events.
    const int wait = lingering_.empty() ? static_cast<int>(kSweep.count()) : 0;
    const int n = ::epoll_wait(epollFd_, events, 256, wait);
    if (n < 0 && errno != EINTR) {
      result = Error("serve: event wait failed");
      break;
    }
    for (int i = 0; i < n; ++i) {
      void* p = events[i].data.ptr;
      if (p == nullptr) {
        acceptReady(lfd);
      } else if (p == &wakeFd_) {
        uint64_t v = 0;
        [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
      } else {
        Conn& c = *static_cast<Conn*>(p);
        if (c.dead) continue;
        int o = Conn::Worker;
        // Its worker hands it back, or has just let it go.
        if (c.owner.compare_exchange_strong(o, Conn::WorkerStirred) || o == Conn::WorkerStirred) {
          continue;
        }
        // The end of stream may come with the request's last bytes: no
        // later edge tells of it.
        if (events[i].events & (EPOLLRDHUP | EPOLLHUP)) c.peerShut = true;
        pump(c);
      }
    }
    const auto now = Clock::now();
    if (now - lastSweep >= kSweep) {
      lastSweep = now;
      sweep();
    }
    takeReturned();
    takeWoken();
    drainSlices();
    conns_.freeForgotten();
    counts_.answer(conns_, bytesRead_);
  }
  lingering_.clear();
  counts_.close();

  // Every connection ends; those with a worker once it hands them back.
  ::shutdown(lfd, SHUT_RDWR);
  for (;;) {
    takeReturned();
    size_t busy = 0;
    for (size_t i = conns_.size(); i-- > 0;) {
      Conn& c = conns_[i];
      if (c.withWorker()) {
        ++busy;
        if (!c.fdClosed.load(std::memory_order_acquire)) ::shutdown(c.fd, SHUT_RDWR);
      } else {
        closeConn(c);
      }
    }
    if (busy == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pool_.stop();
  conns_.freeForgotten();
  parking_.close();
  std::lock_guard lk(mu_);
  svr_sock_ = INVALID_SOCKET;
  ::close(listenFd_);
  listenFd_ = -1;
  ::close(epollFd_);
  ::close(wakeFd_);
  epollFd_ = wakeFd_ = -1;
  serving_ = false;
  return result;
}

void HttpServer::stop() {
  stopping_ = true;
  std::lock_guard lk(mu_);
  if (listenFd_ < 0) return;
  if (serving_) {
    const uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wakeFd_, &one, sizeof one);
  } else {
    svr_sock_ = INVALID_SOCKET;
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

HttpServerCounts HttpServer::counts() { return counts_.ask(); }

void HttpServer::acceptReady(int lfd) {
  for (int i = 0; i < 256 && !stopping_; ++i) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd =
        ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      if (temporaryAcceptError(e)) continue;
      // Out of descriptors or memory: the pending clients wait until the
      // next sweep, without the loop spinning on them.
      epoll_event ev{};
      ev.data.ptr = nullptr;
      ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, lfd, &ev);
      acceptPaused_ = true;
      return;
    }
    auto* c = new Conn;
    c->fd = fd;
    c->peerIp = sockaddrHost(ss);
    c->peerPort = sockaddrPort(ss);
    if (options_.maxPerAddress > 0) {
      c->addrKey = addressKey(ss, options_.loopbackUnlimited);
      c->limited = !c->addrKey.empty();
    }
    c->start = c->moved = Clock::now();
    c->deadline = c->start + options_.headerTimeout;
    if (!admit(*c)) {
      refuseConnection(fd);
      delete c;
      continue;
    }
    conns_.add(c);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = c;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) closeConn(*c);
  }
}

// The connection that has made the least progress among `among`: one that
// waits for its next request, or whose peer has stopped reading its reply,
// longest first; else one inside a request (or yet to send its first) that
// has gone longest without moving a byte; else one whose whole request waits
// for a worker; else one only just accepted; else a kept one that waits.
// Never one with a worker or a kept one inside a request.
Conn* HttpServer::victim(const std::vector<Conn*>& among, const std::string* key) {
  const auto now = Clock::now();
  const Candidate best = leastProgress(among, now);
  if (best.rank < Candidate::Fresh) return best.conn;
  // Not yet taken by a worker, so still the loop's to close: the latest
  // without credentials, one only just accepted last of all. A fresh one is
  // not yet served: a flood that dials faster than the loop reads would
  // otherwise close each newcomer, a real client's among them, before its
  // request is read.
  const auto queued = [&](bool spareFresh) -> Conn* {
    Conn* c = pool_.withdrawLatest([&](const Conn* q) {
      return (key && (!q->limited || q->addrKey != *key)) || (spareFresh && isFresh(*q, now));
    });
    if (c) c->owner.store(Conn::Loop, std::memory_order_relaxed);
    return c;
  };
  if (Conn* c = queued(true)) return c;
  if (best.rank == Candidate::Fresh) return best.conn;
  if (Conn* c = queued(false)) return c;
  return best.conn;
}

bool HttpServer::admit(Conn& c) {
  if (c.limited) {
    std::vector<Conn*> same;
    if (conns_.addressFull(c, options_.maxPerAddress, same)) {
      Conn* v = victim(same, &c.addrKey);
      if (!v) return false;
      closeConn(*v);
    }
  }
  if (conns_.full(connectionCap_)) {
    Conn* v = victim(conns_.all(), nullptr);
    if (!v) return false;
    closeConn(*v);
  }
  return true;
}

void HttpServer::closeConn(Conn& c) {
  if (c.dead) return;
  c.dead = true;
  parking_.returnSlot(c);
  if (c.ticket) c.ticket->conn = nullptr;
  c.ticket.reset();
  c.kept.reset();
  if (c.state == Conn::Writing && c.replyLeft()) {
    // A reader that stalled: what the kernel still holds for it goes too.
    const linger abort{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  if (!c.fdClosed.load(std::memory_order_acquire)) ::close(c.fd);  // leaves the event queue with it
  // Freed only after this round of events, which may still name it.
  conns_.forget(c);
}

void HttpServer::startRequest(Conn& c) {
  c.state = Conn::Header;
  c.servedAgain = false;
  c.start = c.first ? c.start : Clock::now();
  c.deadline = c.start + options_.headerTimeout;
  c.resetRequest();
}

bool HttpServer::readMore(Conn& c) {
  char* const scratch = readBuffer();
  for (;;) {
    const ssize_t n = ::recv(c.fd, scratch, kReadStep, 0);
    if (n > 0) {
      c.in.append(scratch, static_cast<size_t>(n));
      c.unread = static_cast<size_t>(n) == kReadStep;
      bytesRead_ += static_cast<uint64_t>(n);
      c.moved = Clock::now();
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c.unread = false;
      if (c.in.empty() && c.in.capacity() > kKeepBuffer) std::string().swap(c.in);
      return false;
    }
    closeConn(c);
    return false;
  }
}

void HttpServer::dispatch(Conn& c) {
  c.state = Conn::Ready;
  c.owner.store(Conn::Worker, std::memory_order_relaxed);
  pool_.push(&c, WorkerPool::laneOf(c.privileged, c.quick));
}

// Everything a connection can do now without a worker; returns once it waits
// for the peer, has gone to a worker or is closed.
void HttpServer::pump(Conn& c) {
  for (;;) {
    switch (c.state) {
      case Conn::Ready:
        return;
      case Conn::Parked:
        // Its next request is taken as it comes, up to a read step, and judged
        // once this one is answered: the edge that told of it is then gone.
        // A peer that has gone is let go.
        if (c.in.size() >= kReadStep) {
          c.unread = true;
          return;
        }
        if (!readMore(c)) return;
        continue;
      case Conn::Writing: {
        const Conn::Sent s = c.flush();
        if (s == Conn::Sent::Failed) return closeConn(c);
        if (s == Conn::Sent::Wait) {
          if (!c.wantOut) {
            c.wantOut = true;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            ev.data.ptr = &c;
            ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev);
            // Writable since the last try: no edge would tell.
            continue;
          }
          return;
        }
        if (!c.closeAfter) {
          awaitNext(c, options_.idleTimeout);
          continue;
        }
        if (!c.lingerAfter) return closeConn(c);
        startLinger(c, c.start + requestTimeoutFor(options_, c.limit));
        continue;
      }
      case Conn::Linger:
        if (lingering_.readSlice(c)) closeConn(c);
        return;
      case Conn::Idle:
        if (!c.in.empty()) {
          startRequest(c);
          continue;
        }
        if (!readMore(c)) return;
        continue;
      case Conn::Header: {
        const int r = c.takeHeader();
        if (r < 0) return closeConn(c);
        if (r > 0 && c.parsed.refusal) {
          // No worker and no library reads it.
          refuseHead(c);
          c.deadline = Clock::now() + replyTime(options_, c.out.size());
          continue;
        }
        if (r > 0) {
          judgeLane(c, options_.privileged, options_.quick);
          return dispatch(c);
        }
        if (!readMore(c)) return;
        continue;
      }
      case Conn::Body:
        if (c.takeBody()) return dispatch(c);
        if (!readMore(c)) return;
        continue;
    }
  }
}

void HttpServer::sweep() {
  const auto now = Clock::now();
  if (acceptPaused_) {
    acceptPaused_ = false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &ev);
  }
  for (size_t i = conns_.size(); i-- > 0;) {
    Conn& c = conns_[i];
    if (c.withWorker()) continue;
    if (c.state == Conn::Parked) {
      // Waits as long as what it waits for; a delay ends on time.
      if (!c.ticket && now >= c.wakeAt) resume(c);
      continue;
    }
    if (now < c.deadline) continue;
    if (c.state == Conn::Body) {
      // Past the whole-request limit the body is answered 408.
      c.bodyStatus = 408;
      dispatch(c);
    } else {
      // A header, an idle wait, a reply or a linger past its limit.
      closeConn(c);
    }
  }
  if (conns_.shrunkAfterFlood()) heap::releaseFreed();
  pool_.grow(now);
}

void HttpServer::takeReturned() {
  std::vector<Conn*> back;
  pool_.takeReturned(back);
  for (Conn* c : back) {
    // Its socket stirred meanwhile, and that edge is spent: it may hold
    // bytes or an end of stream no later edge tells of.
    if (c->owner.exchange(Conn::Loop, std::memory_order_acq_rel) == Conn::WorkerStirred) {
      c->unread = true;
    }
    if (c->aborted) {
      ::shutdown(c->fd, SHUT_RDWR);
      closeConn(*c);
      continue;
    }
    if (c->state == Conn::Parked && c->ticket && c->ticket->woken.load()) {
      resume(*c);
      continue;
    }
    if (c->state == Conn::Body) c->deadline = c->start + requestTimeoutFor(options_, c->limit);
    if (c->state == Conn::Writing) c->deadline = Clock::now() + replyTime(options_, c->replyBytes());
    pump(*c);
  }
}

void HttpServer::drainSlices() {
  for (Conn* c : lingering_.takeQueued()) {
    if (c->dead || c->withWorker() || c->state != Conn::Linger) continue;
    pump(*c);
  }
}

void HttpServer::takeWoken() {
  for (const auto& t : parking_.takeWoken()) {
    Conn* c = t->conn;
    // The room a closed one was woken for goes to the next.
    if (!c && t->forBudget) budget_.give(0);
    // One still with its worker is resumed when it comes back; its worker
    // may be setting its ticket, so that is asked first.
    if (!c || c->withWorker() || c->dead || c->ticket != t || c->state != Conn::Parked) continue;
    resume(*c);
  }
}

// Served again from the start, by a worker of its lane.
void HttpServer::resume(Conn& c) {
  if (stopping_) return;  // closed with the others
  c.ticket.reset();
  c.wakeAt = {};
  dispatch(c);
}

void HttpServer::release(Conn& c) {
  const bool sent = replySent(c);
  if (waitsIdle(c, sent)) {
    awaitNext(c, options_.idleTimeout);
    int o = Conn::Worker;
    if (c.owner.compare_exchange_strong(o, Conn::Loop, std::memory_order_acq_rel)) return;
  }
  // A connection that ends with its reply sent whole is closed here, so that
  // the loop, which every new connection waits on, does not spend the close.
  closeAtPeerEnd(c, sent);
  handBack(c, sent && c.closeAfter && !c.lingerAfter);
}

void HttpServer::handBack(Conn& c, bool closeIt) {
  if (closeIt) {
    // Marked first: once its peer sees the close, the loop no longer counts
    // it against a limit (see admit).
    c.fdClosed.store(true, std::memory_order_release);
    ::close(c.fd);
  }
  if (pool_.handBack(&c)) {
    const uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wakeFd_, &one, sizeof one);
  }
}

void HttpServer::workerLoop(bool extra) {
  WorkerPool::Worker me(extra);
  while (Conn* c = pool_.take(me)) {
    work(*c);
    release(*c);
  }
}

}  // namespace zyt::core
