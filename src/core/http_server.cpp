#include "core/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/files.h"
#include "platform/gotext.h"
#include "platform/log.h"

namespace zyt::core {

namespace {

using Clock = std::chrono::steady_clock;

std::string sockaddrHost(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return buf;
  }
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  return go::IP::fromBytes16(a6->sin6_addr.s6_addr).str();
}

int sockaddrPort(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
}

// A connection's byte stream. Until a request's header is complete, reads
// wait at most until that request's header deadline; afterwards (the body)
// and between requests they wait without limit.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, std::chrono::milliseconds headerTimeout, const std::atomic<bool>& stopping)
      : fd_(fd), headerTimeout_(headerTimeout), stopping_(stopping) {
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
    deadline_ = Clock::now() + headerTimeout_;
  }

  // Waits for the first bytes of the next request; false when the peer has
  // closed the connection or the server stops.
  bool awaitRequest(bool first) {
    if (!first) {
      inHeader_ = false;
      if (pos_ == len_ && !fill(std::nullopt)) return false;
      deadline_ = Clock::now() + headerTimeout_;
    }
    inHeader_ = true;
    tail_ = 0;
    return true;
  }

  bool aborted() const { return aborted_; }
  void abort() {
    aborted_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  bool is_readable() const override { return pos_ < len_; }
  bool is_writable() const override { return !aborted_; }

  ssize_t read(char* ptr, size_t size) override {
    if (aborted_) return -1;
    if (pos_ == len_) {
      if (!fill(inHeader_ ? std::optional(deadline_) : std::nullopt)) return -1;
    }
    size_t n = std::min(size, len_ - pos_);
    if (inHeader_) {
      // Stop at the blank line that ends the header, so the deadline is
      // lifted exactly when the header is complete.
      for (size_t i = 0; i < n; ++i) {
        const char c = buf_[pos_ + i];
        tail_ = (tail_ << 8) | static_cast<unsigned char>(c);
        if ((tail_ & 0xFFFFFFFFu) == 0x0D0A0D0Au || (tail_ & 0xFFFFu) == 0x0A0Au) {
          inHeader_ = false;
          n = i + 1;
          break;
        }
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
  // Reads more bytes into the buffer, waiting until `deadline` when given.
  bool fill(std::optional<Clock::time_point> deadline) {
    pos_ = len_ = 0;
    for (;;) {
      if (stopping_) return false;
      int waitMs = 1000;
      if (deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) {
          abort();  // dropped, not answered
          return false;
        }
        waitMs = static_cast<int>(std::min<long>(left, 1000));
      }
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, waitMs);
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      len_ = static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  std::chrono::milliseconds headerTimeout_;
  const std::atomic<bool>& stopping_;
  std::string peerIp_, localIp_;
  int peerPort_ = 0, localPort_ = 0;
  char buf_[8192];
  size_t pos_ = 0, len_ = 0;
  bool inHeader_ = true;
  uint32_t tail_ = 0;
  Clock::time_point deadline_;
  bool aborted_ = false;
};

thread_local ConnStream* currentStream = nullptr;

// A fault that escapes a handler ends its connection without a complete reply.
void panicked(const httplib::Request& req, std::string_view what) {
  const bool v6 = req.remote_addr.find(':') != std::string::npos;
  logf("http: panic serving {}{}{}:{}: {}", v6 ? "[" : "", req.remote_addr, v6 ? "]" : "",
       req.remote_port, what);
  if (currentStream) currentStream->abort();
}

// Every accepted connection gets a thread of its own, as long as it lives.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(mu_);
      if (--running_ == 0) cv_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace

HttpServer::HttpServer(Handler handler, std::chrono::milliseconds headerTimeout)
    : handler_(std::move(handler)), headerTimeout_(headerTimeout) {
  new_task_queue = [] { return new ThreadPerConnection; };
  // One catch-all route; our own router does the matching.
  auto all = [this](const httplib::Request& req, httplib::Response& res) {
    try {
      handler_(req, res);
    } catch (const std::exception& e) {
      panicked(req, e.what());
    } catch (...) {
      panicked(req, "unknown failure");
    }
  };
  for (auto method : {&httplib::Server::Get, &httplib::Server::Post, &httplib::Server::Put,
                      &httplib::Server::Patch, &httplib::Server::Delete,
                      &httplib::Server::Options}) {
    (this->*method)(".*", all);
  }
}

HttpServer::~HttpServer() { stop(); }

Error HttpServer::bind(const std::string& address) {
  std::string host, port;
  if (auto err = go::splitHostPort(address, host, port)) return errorf("listen tcp {}", err.message());
  int64_t portNum = 0;
  if (go::atoi(port, portNum) || portNum < 0 || portNum > 65535) {
    return errorf("listen tcp: address {}: invalid port", address);
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto ip = host.empty() ? std::optional<go::IP>() : go::parseIP(host);
  if (!host.empty() && !ip) return errorf("listen tcp: lookup {}: no such host", host);
  int family = AF_INET6;
  if (ip && ip->is4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(portNum));
    std::memcpy(&a->sin_addr, ip->bytes16() + 12, 4);
    family = AF_INET;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(portNum));
    if (ip) std::memcpy(&a->sin6_addr, ip->bytes16(), 16);
    len = sizeof *a;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errorf("listen tcp {}: socket: {}", address, errnoText(errno));
  const int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Replies go out as header and body writes; without this, delayed ACKs
  // hold every keep-alive reply back for tens of milliseconds.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int e = errno;
    ::close(fd);
    return errorf("listen tcp {}: bind: {}", address, errnoText(e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return errorf("listen tcp {}: listen: {}", address, errnoText(e));
  }
  sockaddr_storage bound{};
  len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = sockaddrPort(bound);
  svr_sock_ = fd;
  return {};
}

Error HttpServer::serve() {
  if (svr_sock_ == INVALID_SOCKET) return Error("serve: not listening");
  if (!listen_after_bind()) return Error("serve: accept failed");
  return {};
}

void HttpServer::stop() {
  stopping_ = true;
  if (is_running()) {
    httplib::Server::stop();
  } else if (svr_sock_ != INVALID_SOCKET) {
    ::close(svr_sock_);
    svr_sock_ = INVALID_SOCKET;
  }
  std::lock_guard lk(connMu_);
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
}

void HttpServer::abortCurrentConnection() {
  if (currentStream) currentStream->abort();
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  {
    std::lock_guard lk(connMu_);
    conns_.insert(sock);
  }
  ConnStream strm(sock, headerTimeout_, stopping_);
  currentStream = &strm;
  bool first = true;
  bool ok = true;
  while (!stopping_) {
    if (!strm.awaitRequest(first)) break;
    first = false;
    bool closed = false;
    ok = process_request(strm, false, closed, nullptr);
    if (!ok || closed || strm.aborted()) break;
  }
  currentStream = nullptr;
  {
    std::lock_guard lk(connMu_);
    conns_.erase(sock);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace zyt::core
