#include "core/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/netaddr.h"
#include "platform/listen_tcp.h"
#include "platform/log.h"

namespace zyt::core {

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors kept free for files, pipes to children and outbound sockets
// when the connection cap is derived from the descriptor limit.
constexpr size_t kReservedDescriptors = 256;
// A body is read into its string in steps of this size, so a declared but
// unsent body costs no memory.
constexpr size_t kBodyStep = 64 * 1024;
// Chunk-size and trailer lines, as long as the library allows a header line.
constexpr size_t kLineMax = 8192;
// Connections closed to make room may still hold descriptors for a moment;
// past this many of them a new connection is refused instead.
constexpr size_t kEvictionSlack = kReservedDescriptors / 4;
// After refusing a request whose body was not read, what the peer still sends
// is read away for this long (or this much) before the close, so that the
// close does not reset the connection before the peer has read the reply.
constexpr std::chrono::milliseconds kLinger{1000};
constexpr size_t kLingerBytes = size_t{1} << 20;

int64_t nowTicks() {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  Clock::now().time_since_epoch())
                                  .count());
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

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only, no sign, no space, no escape; false on overflow.
bool parseDecimal(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

std::string_view statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The short plain reply of a request the server refuses itself.
void refuse(httplib::Response& res, int status) {
  res.status = status;
  res.set_content(fmt::format("{} {}", status, statusText(status)), "text/plain; charset=utf-8");
}

// How a request's body is framed, judged from the header lines as sent: the
// library decodes %-escapes in header values and keeps the first of repeated
// ones, neither of which may decide where a body ends.
struct Framing {
  enum Kind { None, Length, Chunked } kind = None;
  uint64_t length = 0;
  int refusal = 0;  // 400, 413 or 501 answered unread; 0 when it may be read
};

Framing judgeFraming(const std::vector<std::string>& lengths,
                     const std::vector<std::string>& encodings) {
  Framing f;
  for (const auto& l : lengths) {
    uint64_t n = 0;
    if (!parseDecimal(l, n) || l != lengths.front()) {
      f.refusal = 400;
      return f;
    }
    f.length = n;
  }
  if (!encodings.empty()) {
    if (encodings.size() != 1 || !equalFold(encodings.front(), "chunked")) {
      f.refusal = 501;
      return f;
    }
    f.kind = Framing::Chunked;
    f.length = 0;
    return f;
  }
  if (f.length > 0) f.kind = Framing::Length;
  return f;
}

}  // namespace

struct ConnSlot {
  static constexpr int64_t kBusy = 0, kEvicted = -1;
  // Positive: the steady-clock tick since which the connection has waited.
  std::atomic<int64_t> state{nowTicks()};

  // The connection waits for its next request; false once it was closed to
  // make room.
  bool rest() {
    int64_t s = state.load();
    while (s != kEvicted) {
      if (s > 0 || state.compare_exchange_weak(s, nowTicks())) return true;
    }
    return false;
  }
  // A request has begun; false when the connection was closed to make room
  // before its first bytes were seen.
  bool claim() {
    int64_t s = state.load();
    while (s != kEvicted) {
      if (s == kBusy || state.compare_exchange_weak(s, kBusy)) return true;
    }
    return false;
  }
  // Taken by the accept loop, only while it still waits as seen.
  bool evict(int64_t seen) { return state.compare_exchange_strong(seen, kEvicted); }
};

namespace {

// A connection's byte stream. Until a request's header is complete, reads
// wait at most until that request's header deadline; the body is read only
// through readBody(), until the request's whole-request deadline; between
// requests the wait is the idle limit.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, const HttpServerOptions& options, ConnSlot& slot,
             const std::atomic<bool>& stopping)
      : fd_(fd), options_(options), slot_(slot), stopping_(stopping), accepted_(Clock::now()) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      peerIp_ = sockaddrHost(ss);
      peerPort_ = sockaddrPort(ss);
    }
    len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      localIp_ = sockaddrHost(ss);
      localPort_ = sockaddrPort(ss);
    }
  }

  // Waits for the first bytes of the next request; false when the peer has
  // closed the connection, it idled too long, it was closed to make room or
  // the server stops. The first request's limits count from the accept.
  bool awaitRequest(bool first) {
    inHeader_ = false;
    if (pos_ == len_) {
      if (!slot_.rest()) return false;
      const auto until =
          first ? accepted_ + options_.headerTimeout : Clock::now() + options_.idleTimeout;
      if (!fill(until)) return false;
    }
    if (!slot_.claim()) return false;
    start_ = first ? accepted_ : Clock::now();
    deadline_ = start_ + options_.headerTimeout;
    inHeader_ = true;
    tail_ = 0;
    line_.clear();
    lineNo_ = 0;
    lengths_.clear();
    encodings_.clear();
    cookies_.clear();
    framing_ = {};
    limit_ = 0;
    bodyRead_ = false;
    closing_ = false;
    timedOut_ = false;
    return true;
  }

  bool aborted() const { return aborted_; }
  void abort() {
    aborted_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  const Framing& framing() const { return framing_; }
  const std::vector<std::string>& rawCookies() const { return cookies_; }
  void setLimit(size_t limit) {
    limit_ = limit;
    bodyDeadline_ = start_ + requestTimeoutFor(options_, limit);
  }
  void refuseBody(int status) { framing_.refusal = status; }
  bool bodyPending() const { return framing_.kind != Framing::None && !bodyRead_; }
  // The connection ends after this reply: refused, or its body left unread.
  bool closing() const { return closing_ || refusedUnread(); }
  // Refused with the body, or the rest of it, still on its way.
  bool refusedUnread() const { return framing_.refusal != 0 || bodyPending(); }
  void closeAfterReply() { closing_ = true; }

  // Reads the declared body into `body`, reserved once for a declared length.
  // 0 when read; 400, 408 or 413 for a body to refuse; -1 when the peer is gone.
  int readBody(std::string& body) {
    int r = 0;
    if (framing_.kind == Framing::Length) {
      body.reserve(framing_.length);
      r = readExactly(body, framing_.length) ? 0 : -1;
    } else if (framing_.kind == Framing::Chunked) {
      r = readChunked(body);
    }
    if (r < 0 && timedOut_) r = 408;
    if (r == 0) bodyRead_ = true;
    return r;
  }

  bool is_readable() const override { return pos_ < len_; }
  bool is_writable() const override { return !aborted_; }

  // The library reads the request line and header through here; a body is
  // never its to read.
  ssize_t read(char* ptr, size_t size) override {
    if (aborted_) return -1;
    if (!inHeader_) return 0;
    if (pos_ == len_ && !fill(deadline_)) return -1;
    size_t n = std::min(size, len_ - pos_);
    // Stop at the blank line that ends the header, so the deadline is
    // lifted exactly when the header is complete.
    for (size_t i = 0; i < n; ++i) {
      const char c = buf_[pos_ + i];
      noteHeaderByte(c);
      tail_ = (tail_ << 8) | static_cast<unsigned char>(c);
      if ((tail_ & 0xFFFFFFFFu) == 0x0D0A0D0Au || (tail_ & 0xFFFFu) == 0x0A0Au) {
        inHeader_ = false;
        framing_ = judgeFraming(lengths_, encodings_);
        n = i + 1;
        break;
      }
    }
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (aborted_) return -1;
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peerIp_;
    port = peerPort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = localIp_;
    port = localPort_;
  }
  socket_t socket() const override { return fd_; }

 private:
  // Keeps the raw values of the header lines that frame the body, and of the
  // cookies, seen as the library sees header lines: CRLF-ended, name up to
  // the colon, an empty value being no header at all.
  void noteHeaderByte(char c) {
    if (c != '\n') {
      if (line_.size() <= kLineMax) line_.push_back(c);
      return;
    }
    if (lineNo_++ > 0 && !line_.empty() && line_.back() == '\r') {
      std::string_view l(line_);
      l.remove_suffix(1);
      const size_t colon = l.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view name = l.substr(0, colon);
        const std::string_view value = trimSpaceTab(l.substr(colon + 1));
        if (!value.empty()) {
          if (equalFold(name, "Content-Length")) lengths_.emplace_back(value);
          if (equalFold(name, "Transfer-Encoding")) encodings_.emplace_back(value);
          if (equalFold(name, "Cookie")) cookies_.emplace_back(value);
        }
      }
    }
    line_.clear();
  }

  enum class Wait { Ready, Expired, Failed };
  // Waits until the socket is readable or `deadline` passes.
  Wait awaitReadable(Clock::time_point deadline) {
    for (;;) {
      if (stopping_) return Wait::Failed;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Wait::Expired;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left, 1000)));
      if (r < 0 && errno != EINTR) return Wait::Failed;
      if (r > 0) return Wait::Ready;
    }
  }

  // Reads at most `size` bytes into `dst`, waiting until `deadline`; 0 when
  // nothing more comes. Past the deadline a body is answered 408, anything
  // else is dropped without a reply.
  size_t recvSome(char* dst, size_t size, Clock::time_point deadline, bool inBody) {
    for (;;) {
      const Wait w = awaitReadable(deadline);
      if (w == Wait::Expired) {
        if (inBody) {
          timedOut_ = true;
        } else {
          abort();
        }
      }
      if (w != Wait::Ready) return 0;
      const ssize_t n = ::recv(fd_, dst, size, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
  }

  bool fill(Clock::time_point deadline, bool inBody = false) {
    pos_ = len_ = 0;
    len_ = recvSome(buf_, sizeof buf_, deadline, inBody);
    return len_ > 0;
  }

  // Body bytes: first what the buffer holds, then large reads straight into
  // the destination.
  size_t readSome(char* dst, size_t size) {
    if (aborted_) return 0;
    if (pos_ == len_) {
      if (size >= sizeof buf_) return recvSome(dst, size, bodyDeadline_, true);
      if (!fill(bodyDeadline_, true)) return 0;
    }
    const size_t n = std::min(size, len_ - pos_);
    std::memcpy(dst, buf_ + pos_, n);
    pos_ += n;
    return n;
  }

  bool readExactly(std::string& body, uint64_t count) {
    const size_t end = body.size() + count;
    while (body.size() < end) {
      const size_t have = body.size();
      const size_t want = std::min(end - have, kBodyStep);
      body.resize(have + want);
      const size_t got = readSome(body.data() + have, want);
      body.resize(have + got);
      if (got == 0) return false;
    }
    return true;
  }

  // One line without its line end; 0, 400 for an overlong line, -1 when the
  // peer is gone.
  int readLine(std::string& line) {
    line.clear();
    for (;;) {
      char c = 0;
      if (readSome(&c, 1) == 0) return -1;
      if (c == '\n') break;
      if (line.size() >= kLineMax) return 400;
      line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return 0;
  }

  int readChunked(std::string& body) {
    std::string line;
    for (;;) {
      if (int r = readLine(line)) return r;
      std::string_view sizeText(line);
      sizeText = trimSpaceTab(sizeText.substr(0, sizeText.find(';')));
      if (sizeText.empty() || sizeText.size() > 16) return 400;
      uint64_t size = 0;
      for (char c : sizeText) {
        const int d = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : (std::isxdigit(static_cast<unsigned char>(c))
                                 ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                                 : -1);
        if (d < 0) return 400;
        size = (size << 4) | static_cast<uint64_t>(d);
      }
      if (size == 0) break;
      if (size > limit_ - body.size()) return 413;
      if (body.capacity() < body.size() + size) {
        body.reserve(std::min<size_t>(limit_, std::max(body.size() + size, 2 * body.capacity())));
      }
      if (!readExactly(body, size)) return -1;
      char crlf[2];
      if (readSome(crlf, 1) == 0 || readSome(crlf + 1, 1) == 0) return -1;
      if (crlf[0] != '\r' || crlf[1] != '\n') return 400;
    }
    // Trailer lines up to the blank line; their fields are not kept.
    do {
      if (int r = readLine(line)) return r;
    } while (!line.empty());
    return 0;
  }

  int fd_;
  const HttpServerOptions& options_;
  ConnSlot& slot_;
  const std::atomic<bool>& stopping_;
  const Clock::time_point accepted_;
  Clock::time_point start_;
  std::string peerIp_, localIp_;
  int peerPort_ = 0, localPort_ = 0;
  char buf_[8192];
  size_t pos_ = 0, len_ = 0;
  bool inHeader_ = true;
  uint32_t tail_ = 0;
  Clock::time_point deadline_, bodyDeadline_;
  bool aborted_ = false;
  bool timedOut_ = false;

  std::string line_;
  size_t lineNo_ = 0;
  std::vector<std::string> lengths_, encodings_, cookies_;
  Framing framing_;
  size_t limit_ = 0;
  bool bodyRead_ = false;
  bool closing_ = false;
};

thread_local ConnStream* currentStream = nullptr;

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
// It runs on the accept loop, so it never waits and reads only a little.
void refuseConnection(int fd) {
  static constexpr std::string_view kReply =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 23\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n503 Service Unavailable";
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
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

void lingerBeforeClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + kLinger;
  char sink[16384];
  for (size_t total = 0; total < kLingerBytes;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) return;
    total += static_cast<size_t>(n);
  }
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
  if (!v || !parseDecimal(v, ms) || ms == 0 || ms > 3600000) return;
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

  // A body refused on its framing or size is answered before any of it is read.
  set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (!currentStream || !currentStream->framing().refusal) return HandlerResponse::Unhandled;
    refuse(res, currentStream->framing().refusal);
    return HandlerResponse::Handled;
  });
  set_expect_100_continue_handler([](const httplib::Request&, httplib::Response& res) {
    if (!currentStream || !currentStream->framing().refusal) return 100;
    refuse(res, currentStream->framing().refusal);
    return res.status;
  });
  // The library's Keep-Alive header would promise a time and a count this
  // server does not keep: an idle connection may be closed for a new one.
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.headers.erase("Keep-Alive");
    if (currentStream && currentStream->closing()) res.set_header("Connection", "close");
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
  std::lock_guard lk(connMu_);
  listenFd_ = fd;
  // The library streams a chunked reply only while it believes it listens.
  svr_sock_ = fd;
  return {};
}

Error HttpServer::serve() {
  int lfd = -1;
  {
    std::lock_guard lk(connMu_);
    if (listenFd_ < 0 || stopping_) return Error("serve: not listening");
    serving_ = true;
    lfd = listenFd_;
  }
  Error result;
  auto lastTaskFailureLog = Clock::time_point{};
  while (!stopping_) {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (stopping_) break;
      if (temporaryAcceptError(e)) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: the pending client waits its turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      result = Error("serve: accept failed");
      break;
    }
    const auto sendMs = options_.writeTimeout.count();
    const timeval tv{static_cast<time_t>(sendMs / 1000), static_cast<suseconds_t>(sendMs % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto slot = std::make_shared<ConnSlot>();
    bool admitted = false;
    {
      std::lock_guard lk(connMu_);
      admitted = admitLocked();
      if (admitted) conns_.emplace(fd, slot);
    }
    if (!admitted) {
      refuseConnection(fd);
      continue;
    }
    try {
      std::thread([this, fd, slot = std::move(slot)]() mutable {
        serveConnection(fd, std::move(slot));
      }).detach();
    } catch (const std::exception& e) {
      // A pids or memory limit: this client is turned away, the next may fare better.
      {
        std::lock_guard lk(connMu_);
        conns_.erase(fd);
      }
      refuseConnection(fd);
      const auto now = Clock::now();
      if (now - lastTaskFailureLog >= std::chrono::seconds(1)) {
        lastTaskFailureLog = now;
        logf("http: no task for a new connection: {}", e.what());
      }
    }
  }
  std::unique_lock lk(connMu_);
  connCv_.wait(lk, [this] { return conns_.empty(); });
  svr_sock_ = INVALID_SOCKET;
  ::close(listenFd_);
  listenFd_ = -1;
  serving_ = false;
  return result;
}

void HttpServer::stop() {
  stopping_ = true;
  std::lock_guard lk(connMu_);
  if (listenFd_ >= 0) {
    if (serving_) {
      ::shutdown(listenFd_, SHUT_RDWR);  // wakes the accept loop
    } else {
      svr_sock_ = INVALID_SOCKET;
      ::close(listenFd_);
      listenFd_ = -1;
    }
  }
  for (const auto& conn : conns_) ::shutdown(conn.first, SHUT_RDWR);
}

bool HttpServer::admitLocked() {
  if (conns_.size() - evicted_ < connectionCap_) return true;
  if (conns_.size() >= connectionCap_ + kEvictionSlack) return false;
  // A connection may begin a request while it is chosen; then the next one.
  for (int attempt = 0; attempt < 4; ++attempt) {
    int victim = -1;
    int64_t since = INT64_MAX;
    ConnSlot* slot = nullptr;
    for (const auto& [fd, s] : conns_) {
      const int64_t v = s->state.load(std::memory_order_relaxed);
      if (v > 0 && v < since) {
        since = v;
        victim = fd;
        slot = s.get();
      }
    }
    if (!slot) return false;
    if (slot->evict(since)) {
      ::shutdown(victim, SHUT_RDWR);  // its task sees the end and leaves
      ++evicted_;
      return true;
    }
  }
  return false;
}

void HttpServer::abortCurrentConnection() {
  if (currentStream) currentStream->abort();
}

void HttpServer::serveConnection(int fd, std::shared_ptr<ConnSlot> slot) {
  {
    ConnStream strm(fd, options_, *slot, stopping_);
    currentStream = &strm;
    // Runs with the request line and header parsed, before any body byte.
    const std::function<void(httplib::Request&)> admit = [this, &strm](httplib::Request& req) {
      // Handlers that serve ranges read the header themselves; left here,
      // the library would cut every other reply to the range and keep 200.
      req.ranges.clear();
      // A session token is compared as the client sent it, not as the
      // library's %-decoding of header values makes it.
      req.headers.erase("Cookie");
      for (const std::string& c : strm.rawCookies()) req.headers.emplace("Cookie", c);
      const Framing& f = strm.framing();
      if (f.refusal || f.kind == Framing::None) return;
      size_t limit = kDefaultBodyLimit;
      if (options_.bodyLimit) {
        try {
          limit = options_.bodyLimit(req);
        } catch (const std::exception& e) {
          panicked(req, e.what());
          return;
        }
      }
      strm.setLimit(limit);
      if (f.kind == Framing::Length && f.length > limit) strm.refuseBody(413);
    };
    bool first = true;
    while (!stopping_) {
      if (!strm.awaitRequest(first)) break;
      first = false;
      bool closed = false;
      const bool ok = process_request(strm, false, closed, admit);
      if (!ok || closed || strm.aborted() || strm.closing()) break;
    }
    currentStream = nullptr;
    if (!strm.aborted() && strm.refusedUnread()) lingerBeforeClose(fd);
  }
  ::shutdown(fd, SHUT_RDWR);
  {
    std::lock_guard lk(connMu_);
    conns_.erase(fd);
    if (slot->state == ConnSlot::kEvicted) --evicted_;
    connCv_.notify_all();
  }
  // Closed only once out of the set, so a new connection reusing the number
  // is never mistaken for this one.
  ::close(fd);
}

void HttpServer::serveRequest(const httplib::Request& req, httplib::Response& res) {
  ConnStream* strm = currentStream;
  if (!strm || !strm->bodyPending()) return callHandler(req, res);
  httplib::Request withBody = req;
  const int r = strm->readBody(withBody.body);
  if (r < 0) {
    strm->abort();
    return;
  }
  if (r > 0) {
    strm->closeAfterReply();
    return refuse(res, r);
  }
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
