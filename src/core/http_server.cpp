#include "core/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "core/request_parser.h"
#include "platform/files.h"
#include "platform/heap_release.h"
#include "platform/netaddr.h"
#include "platform/listen_tcp.h"
#include "platform/log.h"

namespace zyt::core {

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors kept free for files, pipes to children and outbound sockets
// when the connection cap is derived from the descriptor limit.
constexpr size_t kReservedDescriptors = 256;
// After refusing a request whose body was not read, what the peer still sends
// is read away for this long (or this much) before the close, so that the
// close does not reset the connection before the peer has read the reply.
constexpr std::chrono::milliseconds kLinger{1000};
constexpr size_t kLingerBytes = size_t{1} << 20;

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

// One read from a socket at most.
constexpr size_t kReadStep = 64 * 1024;
// Buffers above this are given back once their bytes are used.
constexpr size_t kKeepBuffer = 64 * 1024;
// A worker pool that has taken nothing from a waiting queue for this long is
// stuck in slow handlers: one more worker joins, up to kExtraWorkers.
constexpr std::chrono::milliseconds kStuck{50};
constexpr size_t kExtraWorkers = 256;
// Workers that only quick requests may take: a flood of slow ones can hold
// every worker but these.
constexpr size_t kReservedWorkers = 1;
constexpr std::chrono::seconds kExtraIdle{10};
// A reply whose socket has taken none of it for this long waits on its reader.
constexpr std::chrono::milliseconds kStalledReply{50};
// A working server reads and answers a new connection well within this; till
// then it is closed at the cap only when nothing older can be.
constexpr std::chrono::milliseconds kFreshGrace{100};
// How often the loop looks at every connection's deadline.
constexpr std::chrono::milliseconds kSweep{20};
// After a flood, freed memory is handed back once this many connections
// have come down to an eighth.
constexpr size_t kTrimPeak = 256;

std::string_view statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 414: return "URI Too Long";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The short reply of a request the server refuses itself.
void refuse(httplib::Response& res, int status, bool json) {
  res.status = status;
  if (json && status == 413) {
    res.set_content("{\"error\":\"request body too large\"}\n", "application/json");
    return;
  }
  res.set_content(fmt::format("{} {}", status, statusText(status)), "text/plain; charset=utf-8");
}

// The same reply whole, for a request the library is not to read.
std::string refusalReply(int status) {
  const std::string text = fmt::format("{} {}", status, statusText(status));
  return fmt::format(
      "HTTP/1.1 {}\r\nConnection: close\r\nContent-Length: {}\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n{}",
      text, text.size(), text);
}

}  // namespace

struct Conn {
  enum State {
    Idle,     // waits for the first byte of a request
    Header,   // reads a request's header
    Body,     // reads its body
    Ready,    // whole, with a worker (or waiting for one)
    Writing,  // its reply is on its way
    Linger,   // refused unread: what the peer still sends is read away
  };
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
  size_t index = 0;  // in the server's list
  std::string addrKey, peerIp, localIp;
  int peerPort = 0, localPort = -1;
  Clock::time_point start, deadline, moved, queued;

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

  // The reply.
  std::string out;
  size_t outPos = 0;
  bool closeAfter = false, lingerAfter = false;
  size_t lingered = 0;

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
  }

  // 1 when the head is complete (then in `head` and judged), 0 for more, -1
  // to drop.
  int takeHeader() {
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

  // The raw values of the request's Cookie lines, as sent.
  template <class F>
  void forEachCookie(F f) const {
    for (const HeadField& h : parsed.fields) {
      if (!h.value.empty() && equalFoldASCII(h.name, "Cookie")) f(h.value);
    }
  }

  // A line of the chunked framing, without its CRLF; false while incomplete.
  // 400 in `status` for one that is too long or ends in a bare LF.
  bool chunkLineDone(size_t& at, int& status) {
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
      if (chunkLine.size() >= kHeadLineMax) {
        status = 400;
        return false;
      }
      chunkLine.push_back(c);
    }
    return false;
  }

  // Moves what has arrived of the body into `body`; true once it is whole or
  // refused (bodyStatus).
  bool takeBody() {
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

  enum class Sent { Done, Wait, Failed };
  Sent flush() {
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
    if (out.capacity() > kKeepBuffer) {
      heap::noteLarge(out.capacity());
      std::string().swap(out);
      heap::releaseAfterLargeWork();
    }
    out.clear();
    outPos = 0;
    return Sent::Done;
  }
};

namespace {

// One whole request as the library reads it: the header from the buffer, the
// body through the server's own hand, the reply into the connection's buffer.
class ReqStream final : public httplib::Stream {
 public:
  explicit ReqStream(Conn& c) : c_(c) {}

  Conn& conn() { return c_; }
  bool aborted() const { return aborted_; }
  void abort() { aborted_ = true; }
  void closeAfterReply() { closing_ = true; }
  bool closing() const { return closing_; }

  bool is_readable() const override { return pos_ < c_.head.size(); }
  bool is_writable() const override { return !aborted_; }

  ssize_t read(char* ptr, size_t size) override {
    if (aborted_) return -1;
    const size_t n = std::min(size, c_.head.size() - pos_);
    std::memcpy(ptr, c_.head.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (aborted_) return -1;
    c_.out.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.peerIp;
    port = c_.peerPort;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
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
  socket_t socket() const override { return c_.fd; }

 private:
  Conn& c_;
  size_t pos_ = 0;
  bool aborted_ = false, closing_ = false;
};

thread_local ReqStream* currentStream = nullptr;

// A fault that escapes a handler ends its connection without a complete reply.
void panicked(const httplib::Request& req, std::string_view what) {
  const bool v6 = req.remote_addr.find(':') != std::string::npos;
  logf("http: panic serving {}{}{}:{}: {}", v6 ? "[" : "", req.remote_addr, v6 ? "]" : "",
       req.remote_port, what);
  if (currentStream) currentStream->abort();
}

// A connection the server cannot take on gets a short 503 and is closed. The
// request already received is read away first, so that closing does not reset
// the connection before the client has read the reply.
// It runs on the loop, so it never waits and reads only a little.
void refuseConnection(int fd) {
  static const std::string kReply = refusalReply(503);
  auto drain = [fd] {
    char sink[4096];
    for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, 0) > 0; ++i) {
    }
  };
  drain();
  [[maybe_unused]] auto n = ::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  drain();
  ::close(fd);
}

bool temporaryAcceptError(int e) {
  switch (e) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// The client address a per-address limit counts: an IPv4 address (mapped
// ones included) whole, an IPv6 one by its /64. Empty for loopback when
// loopback is not limited.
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

std::chrono::milliseconds replyTime(const HttpServerOptions& o, size_t bytes) {
  return o.writeTimeout + std::chrono::milliseconds(bytes * 1000 / std::max<size_t>(1, o.replyRate));
}

}  // namespace

size_t raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(rl.rlim_cur);
}

std::chrono::milliseconds requestTimeoutFor(const HttpServerOptions& options, size_t bodyLimit) {
  // Bounded so that a limit of "anything" still gives a deadline in range.
  const size_t whole = bodyLimit / kDefaultBodyLimit + (bodyLimit % kDefaultBodyLimit != 0);
  const size_t units = std::clamp<size_t>(whole, 1, 1024);
  return options.requestTimeout * static_cast<long>(units);
}

void applyRequestTimeoutSetting(HttpServerOptions& options) {
  const char* v = std::getenv("ZYT_REQUEST_TIMEOUT_MS");
  uint64_t ms = 0;
  if (!v || !parseDigits(v, ms) || ms == 0 || ms > 3600000) return;
  options.requestTimeout = std::chrono::milliseconds(ms);
  options.headerTimeout = std::min(options.headerTimeout, options.requestTimeout);
}

namespace {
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
  // One catch-all route per method; our own router does the matching. The
  // content-reader form keeps the library from reading bodies itself.
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    serveRequest(req, res);
  };
  auto withReader = httplib::Server::HandlerWithContentReader(
      [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader&) {
        serveRequest(req, res);
      });
  httplib::Server::Get(".*", plain);
  httplib::Server::Options(".*", plain);
  httplib::Server::Post(".*", withReader);
  httplib::Server::Put(".*", withReader);
  httplib::Server::Patch(".*", withReader);
  httplib::Server::Delete(".*", withReader);

  // A body refused on its size is answered before any of it is read.
  const bool json = options_.jsonTooLarge;
  set_pre_routing_handler([json](const httplib::Request&, httplib::Response& res) {
    if (!currentStream || !currentStream->conn().parsed.refusal) return HandlerResponse::Unhandled;
    refuse(res, currentStream->conn().parsed.refusal, json);
    return HandlerResponse::Handled;
  });
  // The library's Keep-Alive header would promise a time and a count this
  // server does not keep: an idle connection may be closed for a new one.
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.headers.erase("Keep-Alive");
    if (!currentStream) return;
    const Conn& c = currentStream->conn();
    if (currentStream->closing() || c.parsed.refusal || c.bodyStatus ||
        (c.parsed.body != RequestHead::Body::None && !c.bodyRead)) {
      res.set_header("Connection", "close");
    }
  });
}

HttpServer::~HttpServer() { stop(); }

Error HttpServer::bind(const std::string& address) {
  static const size_t fileLimit = raiseOpenFileLimit();
  connectionCap_ = std::min(options_.maxConnections,
                            fileLimit > 2 * kReservedDescriptors ? fileLimit - kReservedDescriptors
                                                                 : fileLimit / 2);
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

// A worker waiting for a request, woken by name: a wake-up meant for one
// sleeper can be neither lost nor taken by another.
struct HttpServer::Sleeper {
  std::condition_variable cv;
  bool woken = false;  // under queueMu_
};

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
  }
  ::fcntl(lfd, F_SETFL, ::fcntl(lfd, F_GETFL) | O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, lfd, &ev);
  ev.data.ptr = &wakeFd_;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  {
    const size_t n = std::max<size_t>(8, std::thread::hardware_concurrency());
    std::lock_guard lk(queueMu_);
    lastTaken_ = lastSlowTaken_ = Clock::now();
    baseWorkers_ = n;
    for (size_t i = 0; i < n; ++i) {
      workers_.emplace_back([this] { workerLoop(false); });
    }
  }

  Error result;
  epoll_event events[256];
  auto lastSweep = Clock::now();
  while (!stopping_) {
    const int n = ::epoll_wait(epollFd_, events, 256, static_cast<int>(kSweep.count()));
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
        pump(c);
      }
    }
    const auto now = Clock::now();
    if (now - lastSweep >= kSweep) {
      lastSweep = now;
      sweep();
    }
    takeReturned();
    for (Conn* c : graveyard_) delete c;
    graveyard_.clear();
  }

  // Every connection ends; those with a worker once it hands them back.
  ::shutdown(lfd, SHUT_RDWR);
  for (;;) {
    takeReturned();
    size_t busy = 0;
    for (size_t i = conns_.size(); i-- > 0;) {
      if (conns_[i]->withWorker()) {
        ++busy;
        if (!conns_[i]->fdClosed.load(std::memory_order_acquire)) {
          ::shutdown(conns_[i]->fd, SHUT_RDWR);
        }
      } else {
        closeConn(*conns_[i]);
      }
    }
    if (busy == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::thread> threads;
  {
    std::unique_lock lk(queueMu_);
    workersStop_ = true;
    for (const auto& s : sleepers_) {
      s->woken = true;
      s->cv.notify_one();
    }
    sleepers_.clear();
    threads.swap(workers_);
  }
  for (auto& t : threads) t.join();
  for (Conn* c : graveyard_) delete c;
  graveyard_.clear();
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
    c->index = conns_.size();
    conns_.push_back(c);
    if (c->limited) ++perAddress_[c->addrKey];
    peakSinceTrim_ = std::max(peakSinceTrim_, conns_.size());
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
  // Not yet served and only just accepted: a flood that dials faster than the
  // loop reads would otherwise close each newcomer, a real client's among
  // them, before its request is read.
  const auto fresh = [&](const Conn* c) { return c->first && now - c->start < kFreshGrace; };
  Conn* best = nullptr;
  int bestClass = 4;
  for (Conn* c : among) {
    if (c->dead || c->withWorker()) continue;
    // A reply the socket has taken nothing of for a moment waits on its
    // reader as an idle connection waits on its client: a reader that takes
    // a little now and then must not look busier than one that took it all.
    const bool stalled =
        c->state == Conn::Writing && !c->privileged && now - c->moved >= kStalledReply;
    // A fresh connection has yet to send its first request: it is judged by
    // its progress, or a flood of newcomers would close each other's.
    const bool waiting =
        (c->state == Conn::Idle && !c->first) || c->state == Conn::Linger || stalled;
    int cls = waiting ? 0 : fresh(c) ? 2 : 1;
    if (c->privileged) {
      if (!waiting) continue;
      cls = 3;
    }
    if (cls < bestClass || (cls == bestClass && c->moved < best->moved)) {
      best = c;
      bestClass = cls;
    }
  }
  if (best && bestClass < 2) return best;
  // Not yet taken by a worker, so still the loop's to close: the latest
  // without credentials, one only just accepted last of all.
  const auto queued = [&](bool spareFresh) -> Conn* {
    std::lock_guard lk(queueMu_);
    for (std::deque<Conn*>& lane : {std::ref(lanes_[kPlain]), std::ref(lanes_[kQuick])}) {
      for (auto it = lane.rbegin(); it != lane.rend(); ++it) {
        Conn* c = *it;
        if (key && (!c->limited || c->addrKey != *key)) continue;
        if (spareFresh && fresh(c)) continue;
        lane.erase(std::next(it).base());
        c->owner.store(Conn::Loop, std::memory_order_relaxed);
        return c;
      }
    }
    return nullptr;
  };
  if (Conn* c = queued(true)) return c;
  if (best && bestClass == 2) return best;
  if (Conn* c = queued(false)) return c;
  return best;
}

bool HttpServer::admit(Conn& c) {
  // A connection its worker has closed counts for nothing, though the loop
  // may not have taken it back yet: its peer may already have dialled again.
  const auto closed = [](const Conn* o) { return o->fdClosed.load(std::memory_order_acquire); };
  if (c.limited && perAddress_[c.addrKey] >= options_.maxPerAddress) {
    std::vector<Conn*> same;
    size_t open = 0;
    for (Conn* o : conns_) {
      if (!o->limited || o->addrKey != c.addrKey) continue;
      same.push_back(o);
      if (!closed(o)) ++open;
    }
    if (open >= options_.maxPerAddress) {
      Conn* v = victim(same, &c.addrKey);
      if (!v) return false;
      closeConn(*v);
    }
  }
  if (conns_.size() >= connectionCap_ &&
      conns_.size() - static_cast<size_t>(std::count_if(conns_.begin(), conns_.end(), closed)) >=
          connectionCap_) {
    Conn* v = victim(conns_, nullptr);
    if (!v) return false;
    closeConn(*v);
  }
  return true;
}

void HttpServer::closeConn(Conn& c) {
  if (c.dead) return;
  c.dead = true;
  if (c.state == Conn::Writing && c.outPos < c.out.size()) {
    // A reader that stalled: what the kernel still holds for it goes too.
    const linger abort{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  if (!c.fdClosed.load(std::memory_order_acquire)) ::close(c.fd);  // leaves the event queue with it
  Conn* last = conns_.back();
  conns_[c.index] = last;
  last->index = c.index;
  conns_.pop_back();
  if (c.limited) {
    auto it = perAddress_.find(c.addrKey);
    if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
  }
  // Freed only after this round of events, which may still name it.
  graveyard_.push_back(&c);
}

void HttpServer::startRequest(Conn& c) {
  c.state = Conn::Header;
  c.start = c.first ? c.start : Clock::now();
  c.deadline = c.start + options_.headerTimeout;
  c.resetRequest();
}

bool HttpServer::readMore(Conn& c) {
  // Read into one buffer per reading thread, so that a connection holds only
  // the bytes it was sent. Made on first use: a thread-local array would be
  // cleared, and so kept resident, in every thread the process starts.
  static thread_local std::unique_ptr<char[]> scratch;
  if (!scratch) scratch = std::make_unique_for_overwrite<char[]>(kReadStep);
  for (;;) {
    const ssize_t n = ::recv(c.fd, scratch.get(), kReadStep, 0);
    if (n > 0) {
      c.in.append(scratch.get(), static_cast<size_t>(n));
      c.moved = Clock::now();
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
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
  std::shared_ptr<Sleeper> wake;
  {
    std::lock_guard lk(queueMu_);
    c.queued = Clock::now();
    lanes_[c.privileged ? (c.quick ? kKeptQuick : kKept) : (c.quick ? kQuick : kPlain)].push_back(&c);
    if (nextLane() >= 0) wake = takeSleeper();
  }
  // Outside the lock, or the woken worker would only wait for it.
  if (wake) wake->cv.notify_one();
}

// Asked once a request's header is in: its cookies, as sent, are all that
// decide whether it carries credentials.
void HttpServer::judgeLane(Conn& c) {
  c.privileged = c.quick = false;
  bool cookies = false;
  c.forEachCookie([&](std::string_view) { cookies = true; });
  const bool askPrivileged = options_.privileged && cookies;
  if (!askPrivileged && !options_.quick) return;
  httplib::Request req;
  req.method = c.parsed.method;
  req.target = c.parsed.target;
  req.path = httplib::detail::decode_url(req.target.substr(0, req.target.find('?')), false);
  c.forEachCookie([&](std::string_view v) { req.headers.emplace("Cookie", std::string(v)); });
  try {
    if (askPrivileged) c.privileged = options_.privileged(req);
    if (options_.quick) c.quick = options_.quick(req);
  } catch (const std::exception& e) {
    logf("http: request lane check failed: {}", e.what());
  }
}

// A head refused on the loop: no worker and no library reads it.
void HttpServer::refuseHead(Conn& c) {
  c.out = refusalReply(c.parsed.refusal);
  c.outPos = 0;
  c.closeAfter = c.lingerAfter = true;
  c.state = Conn::Writing;
  c.deadline = Clock::now() + replyTime(options_, c.out.size());
}

// Everything a connection can do now without a worker; returns once it waits
// for the peer, has gone to a worker or is closed.
void HttpServer::pump(Conn& c) {
  for (;;) {
    switch (c.state) {
      case Conn::Ready:
        return;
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
          c.state = Conn::Idle;
          c.first = false;
          c.deadline = Clock::now() + options_.idleTimeout;
          c.moved = Clock::now();
          continue;
        }
        if (!c.lingerAfter) return closeConn(c);
        // Refused with its body unread: read it away for a moment, so that
        // the close does not reset the connection before the peer has read
        // the reply.
        ::shutdown(c.fd, SHUT_WR);
        c.state = Conn::Linger;
        c.deadline = Clock::now() + kLinger;
        c.in.clear();
        continue;
      }
      case Conn::Linger: {
        char sink[16384];
        for (;;) {
          const ssize_t n = ::recv(c.fd, sink, sizeof sink, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
          if (n <= 0) return closeConn(c);
          c.lingered += static_cast<size_t>(n);
          if (c.lingered >= kLingerBytes) return closeConn(c);
        }
      }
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
          refuseHead(c);
          continue;
        }
        if (r > 0) {
          judgeLane(c);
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
    Conn& c = *conns_[i];
    if (c.withWorker() || now < c.deadline) continue;
    if (c.state == Conn::Body) {
      // Past the whole-request limit the body is answered 408.
      c.bodyStatus = 408;
      dispatch(c);
    } else {
      // A header, an idle wait, a reply or a linger past its limit.
      closeConn(c);
    }
  }
  if (peakSinceTrim_ >= kTrimPeak && conns_.size() <= peakSinceTrim_ / 8) {
    heap::releaseFreed();
    peakSinceTrim_ = conns_.size();
  }
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(queueMu_);
    for (const auto id : finished_) {
      auto it = std::find_if(workers_.begin(), workers_.end(),
                             [id](const std::thread& t) { return t.get_id() == id; });
      if (it != workers_.end()) {
        ended.push_back(std::move(*it));
        workers_.erase(it);
      }
    }
    finished_.clear();
    // Every worker is stuck in a slow handler, or every one that may take a
    // slow request is: one more for each waiting request.
    size_t waiting = 0;
    for (const auto& lane : lanes_) waiting += lane.size();
    const bool slowWaits = !lanes_[kKept].empty() || !lanes_[kPlain].empty();
    const bool allBusy =
        nextLane() >= 0 && sleepers_.empty() && !waking_ && now - lastTaken_ >= kStuck;
    const bool slowBusy = slowWaits && !slowRoom() && now - lastSlowTaken_ >= kStuck;
    if (allBusy || slowBusy) {
      for (size_t i = 0; i < waiting && extraWorkers_ < kExtraWorkers; ++i) {
        try {
          workers_.emplace_back([this] { workerLoop(true); });
        } catch (const std::exception& e) {
          logf("http: no worker for waiting requests: {}", e.what());
          break;
        }
        ++extraWorkers_;
      }
      lastTaken_ = lastSlowTaken_ = now;
    }
  }
  for (auto& t : ended) t.join();
}

void HttpServer::takeReturned() {
  std::vector<Conn*> back;
  {
    std::lock_guard lk(queueMu_);
    if (returned_.empty()) return;
    back.swap(returned_);
  }
  for (Conn* c : back) {
    c->owner.store(Conn::Loop, std::memory_order_relaxed);
    if (c->aborted) {
      ::shutdown(c->fd, SHUT_RDWR);
      closeConn(*c);
      continue;
    }
    if (c->state == Conn::Body) c->deadline = c->start + requestTimeoutFor(options_, c->limit);
    if (c->state == Conn::Writing) c->deadline = Clock::now() + replyTime(options_, c->out.size());
    pump(*c);
  }
}

// A connection whose reply went out whole and that waits for its next
// request needs nothing of the loop but the next edge of its socket; any
// other goes back through the loop.
void HttpServer::release(Conn& c) {
  if (!c.aborted && c.state == Conn::Writing && c.outPos == 0 && c.out.empty() && !c.closeAfter &&
      c.in.empty()) {
    c.state = Conn::Idle;
    c.first = false;
    c.moved = Clock::now();
    c.deadline = c.moved + options_.idleTimeout;
    int o = Conn::Worker;
    if (c.owner.compare_exchange_strong(o, Conn::Loop, std::memory_order_acq_rel)) return;
  }
  // A connection that ends with its reply sent whole is closed here, so that
  // the loop, which every new connection waits on, does not spend the close.
  handBack(c, !c.aborted && c.state == Conn::Writing && c.out.empty() && c.closeAfter &&
                  !c.lingerAfter);
}

void HttpServer::handBack(Conn& c, bool closeIt) {
  if (closeIt) {
    // Marked first: once its peer sees the close, the loop no longer counts
    // it against a limit (see admit).
    c.fdClosed.store(true, std::memory_order_release);
    ::close(c.fd);
  }
  bool wake = false;
  {
    std::lock_guard lk(queueMu_);
    wake = returned_.empty();
    returned_.push_back(&c);
  }
  if (wake) {
    const uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wakeFd_, &one, sizeof one);
  }
}

// The loop wakes one sleeping worker at a time, and each woken worker wakes
// the next while requests wait: a wake-up costs the loop more than a request.
std::shared_ptr<HttpServer::Sleeper> HttpServer::takeSleeper() {
  if (waking_ || sleepers_.empty()) return nullptr;
  std::shared_ptr<Sleeper> s = std::move(sleepers_.back());
  sleepers_.pop_back();
  s->woken = true;
  waking_ = true;
  return s;
}

// Until woken or kExtraIdle passes; false if it passed.
bool HttpServer::sleep(const std::shared_ptr<Sleeper>& me, std::unique_lock<std::mutex>& lk) {
  me->woken = false;
  sleepers_.push_back(me);
  const bool woken = me->cv.wait_for(lk, kExtraIdle, [&me] { return me->woken; });
  if (!woken) {
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), me));
    return false;
  }
  waking_ = false;
  return true;
}

bool HttpServer::slowRoom() const {
  return slowBusy_ + kReservedWorkers < baseWorkers_ + extraWorkers_;
}

// Requests with credentials first: a flood of others waits behind them. A
// slow request waits while the workers left would be only the reserved ones.
int HttpServer::nextLane() const {
  for (int lane : {kKeptQuick, kKept, kQuick, kPlain}) {
    if (lanes_[lane].empty()) continue;
    if (lane == kKeptQuick || lane == kQuick || slowRoom()) return lane;
  }
  return -1;
}

void HttpServer::workerLoop(bool extra) {
  const auto me = std::make_shared<Sleeper>();
  std::unique_lock lk(queueMu_);
  while (!workersStop_) {
    const int lane = nextLane();
    if (lane < 0) {
      const bool idle = std::all_of(std::begin(lanes_), std::end(lanes_),
                                    [](const std::deque<Conn*>& q) { return q.empty(); });
      if (!sleep(me, lk) && extra && idle) break;
      continue;
    }
    Conn* c = lanes_[lane].front();
    lanes_[lane].pop_front();
    const bool slow = lane == kKept || lane == kPlain;
    slowBusy_ += slow;
    lastTaken_ = Clock::now();
    if (slow) lastSlowTaken_ = lastTaken_;
    const std::shared_ptr<Sleeper> next = nextLane() >= 0 ? takeSleeper() : nullptr;
    lk.unlock();
    if (next) next->cv.notify_one();
    work(*c);
    release(*c);
    lk.lock();
    slowBusy_ -= slow;
  }
  if (extra) {
    --extraWorkers_;
    // Joined by the loop, which owns the thread objects.
    finished_.push_back(std::this_thread::get_id());
  }
}

void HttpServer::work(Conn& c) {
  if (!c.judged && c.parsed.body != RequestHead::Body::None && !c.parsed.refusal &&
      !c.bodyStatus) {
    judge(c);
    if (c.aborted || c.state == Conn::Body) return;
  }
  answer(c);
}

// With the header in: the body's limit, asked of the request as its handler
// will see it, and whatever of the body has arrived with the header.
void HttpServer::judge(Conn& c) {
  c.judged = true;
  // As the library reads the head: values %-decoded, but cookies as sent.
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
  size_t limit = kDefaultBodyLimit;
  try {
    if (options_.bodyLimit) limit = options_.bodyLimit(req);
  } catch (const std::exception& e) {
    panicked(req, e.what());
    c.aborted = true;
    return;
  }
  c.limit = limit;
  if (c.parsed.body == RequestHead::Body::Length && c.parsed.length > limit) {
    c.parsed.refusal = 413;
    return;
  }
  if (c.takeBody()) return;
  if (c.parsed.expectContinue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    [[maybe_unused]] auto n = ::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
  }
  c.state = Conn::Body;
}

void HttpServer::answer(Conn& c) {
  // A large body or reply, or what the handler decoded, goes back at the end.
  heap::ReleaseScope release;
  heap::noteLarge(c.body.size());
  {
    ReqStream strm(c);
    currentStream = &strm;
    // Runs with the request line and header parsed, before the handler.
    const std::function<void(httplib::Request&)> setup = [&c](httplib::Request& req) {
      // Handlers that serve ranges read the header themselves; left here,
      // the library would cut every other reply to the range and keep 200.
      req.ranges.clear();
      // A session token is compared as the client sent it, not as the
      // library's %-decoding of header values makes it.
      req.headers.erase("Cookie");
      c.forEachCookie([&](std::string_view v) { req.headers.emplace("Cookie", std::string(v)); });
      // The server answers "100-continue" itself, before the body is read.
      req.headers.erase("Expect");
    };
    bool closed = false;
    const bool ok = process_request(strm, false, closed, setup);
    currentStream = nullptr;
    if (strm.aborted()) {
      c.aborted = true;
      return;
    }
    c.lingerAfter = c.parsed.refusal || c.bodyStatus ||
                    (c.parsed.body != RequestHead::Body::None && !c.bodyRead);
    c.closeAfter = !ok || closed || strm.closing() || c.lingerAfter;
  }
  c.state = Conn::Writing;
  c.outPos = 0;
  heap::noteLarge(c.out.size());
  // Most replies go out whole at once, without the loop.
  if (c.flush() == Conn::Sent::Failed) c.aborted = true;
}

void HttpServer::serveRequest(const httplib::Request& req, httplib::Response& res) {
  ReqStream* strm = currentStream;
  if (!strm || strm->conn().parsed.body == RequestHead::Body::None) return callHandler(req, res);
  Conn& c = strm->conn();
  if (c.bodyStatus || !c.bodyRead) {
    strm->closeAfterReply();
    return refuse(res, c.bodyStatus ? c.bodyStatus : 400, options_.jsonTooLarge);
  }
  httplib::Request withBody = req;
  withBody.body = std::move(c.body);
  callHandler(withBody, res);
}

void HttpServer::callHandler(const httplib::Request& req, httplib::Response& res) {
  try {
    handler_(req, res);
  } catch (const std::exception& e) {
    panicked(req, e.what());
  } catch (...) {
    panicked(req, "unknown failure");
  }
}

}  // namespace zyt::core
