#include "support/traffic.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <utility>

#include "platform/process.h"

namespace zyt::test {

using namespace std::chrono_literals;

RunResult runTool(std::vector<std::string> argv, std::optional<std::string> input) {
  RunOptions o;
  o.argv = std::move(argv);
  o.stdinData = std::move(input);
  o.timeout = 20s;
  return runProcess(o);
}

std::string describe(const RunResult& r) { return r.error.message() + ": " + r.out + r.err; }

namespace {

bool runIp(std::vector<std::string> args, std::string* why) {
  args.insert(args.begin(), "ip");
  const RunResult r = runTool(args);
  if (!r.error) return true;
  std::string cmd;
  for (const std::string& a : args) cmd += (cmd.empty() ? "" : " ") + a;
  if (why) *why = cmd + ": " + describe(r);
  return false;
}

// An IPv4 or IPv6 socket address.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

SockAddr socketAddr(const std::string& addr, int port) {
  SockAddr a;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (::inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &v4->sin_addr);
  a.len = sizeof(sockaddr_in);
  return a;
}

std::string peerText(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text,
                sizeof text);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  }
  return text;
}

// Runs `body` on a thread of its own inside the namespace; the error of
// entering it, or "".
std::string inNetns(const std::string& netnsPath, const std::function<void()>& body) {
  std::string failed;
  std::thread t([&] {
    const int ns = ::open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      failed = "entering " + netnsPath + ": " + std::strerror(errno);
      if (ns >= 0) ::close(ns);
      return;
    }
    ::close(ns);
    body();
  });
  t.join();
  return failed;
}

}  // namespace

ClientNetns::~ClientNetns() {
  if (made_) runIp({"netns", "del", name_}, nullptr);
}

bool ClientNetns::add(std::string* why) {
  made_ = runIp({"netns", "add", name_}, why);
  return made_;
}

bool ClientNetns::link(const std::string& localIf, const std::string& localCidr,
                       const std::string& clientIf, const std::string& clientCidr,
                       std::string* why) {
  const std::vector<std::vector<std::string>> steps = {
      {"link", "add", localIf, "type", "veth", "peer", "name", clientIf, "netns", name_},
      {"addr", "add", localCidr, "dev", localIf},
      {"link", "set", localIf, "up"},
      {"-n", name_, "link", "set", "lo", "up"},
      {"-n", name_, "addr", "add", clientCidr, "dev", clientIf},
      {"-n", name_, "link", "set", clientIf, "up"},
  };
  for (const auto& args : steps) {
    if (!runIp(args, why)) return false;
  }
  return true;
}

bool ClientNetns::routeVia(const std::string& gateway, std::string* why) {
  return runIp({"-n", name_, "route", "add", "default", "via", gateway}, why);
}

bool TcpListeners::open(const std::string& addr, const std::vector<int>& ports,
                        std::string* why) {
  if (!listen(addr, ports, why)) return false;
  loop_ = std::thread([this] { serve(); });
  return true;
}

bool TcpListeners::openIn(const std::string& netnsPath, const std::string& addr,
                          const std::vector<int>& ports, std::string* why) {
  bool listening = false;
  const std::string failed = inNetns(netnsPath, [&] { listening = listen(addr, ports, why); });
  if (!failed.empty()) *why = failed;
  if (!listening) return false;
  loop_ = std::thread([this] { serve(); });
  return true;
}

bool TcpListeners::listen(const std::string& addr, const std::vector<int>& ports,
                          std::string* why) {
  for (const int port : ports) {
    const SockAddr sa = socketAddr(addr, port);
    const int fd = ::socket(sa.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, sa.get(), sa.len) != 0 ||
        ::listen(fd, 64) != 0) {
      *why = "listening on port " + std::to_string(port) + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return false;
    }
    fds_.push_back(fd);
    ports_.push_back(port);
  }
  return true;
}

TcpListeners::~TcpListeners() {
  stop_ = true;
  if (loop_.joinable()) loop_.join();
  for (const int fd : fds_) ::close(fd);
}

std::vector<std::string> TcpListeners::take(size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + (expected ? 2s : 200ms);
  std::unique_lock lk(mu_);
  changed_.wait_until(lk, deadline, [&] { return expected && seen_.size() >= expected; });
  return std::exchange(seen_, {});
}

void TcpListeners::serve() {
  std::vector<pollfd> pfds;
  for (const int fd : fds_) pfds.push_back({fd, POLLIN, 0});
  while (!stop_) {
    if (::poll(pfds.data(), pfds.size(), 50) <= 0) continue;
    for (size_t i = 0; i < pfds.size(); ++i) {
      if (!(pfds[i].revents & POLLIN)) continue;
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      for (int c; (c = ::accept4(pfds[i].fd, reinterpret_cast<sockaddr*>(&peer), &len,
                                 SOCK_CLOEXEC)) >= 0;
           len = sizeof peer) {
        ::close(c);
        {
          std::lock_guard lk(mu_);
          seen_.push_back(peerText(peer) + ">" + std::to_string(ports_[i]));
        }
        changed_.notify_all();
      }
    }
  }
}

std::map<int, std::string> connectFrom(const std::string& netnsPath, const std::string& addr,
                                       const std::vector<int>& ports) {
  std::map<int, std::string> seen;
  const std::string failed = inNetns(netnsPath, [&] {
    for (const int port : ports) {
      const SockAddr sa = socketAddr(addr, port);
      const int fd = ::socket(sa.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      int err = 0;
      if (::connect(fd, sa.get(), sa.len) != 0) err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) == 1) {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        } else {
          err = ETIMEDOUT;
        }
      }
      ::close(fd);
      seen[port] = err == 0              ? "open"
                   : err == ECONNREFUSED ? "refused"
                   : err == ETIMEDOUT    ? "timeout"
                                         : std::strerror(err);
    }
  });
  if (!failed.empty()) seen[0] = failed;
  return seen;
}

std::string connectOne(const std::string& netnsPath, const std::string& addr, int port) {
  std::map<int, std::string> seen = connectFrom(netnsPath, addr, std::vector<int>{port});
  return seen.count(0) ? seen[0] : seen[port];
}

std::string sendUdpFrom(const std::string& netnsPath, const std::string& addr, int port,
                        int count, size_t size) {
  std::string result;
  const std::string failed = inNetns(netnsPath, [&] {
    const SockAddr sa = socketAddr(addr, port);
    const int fd = ::socket(sa.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      result = std::string("socket: ") + std::strerror(errno);
      return;
    }
    const std::string payload(size, 'x');
    for (int i = 0; i < count && result.empty(); ++i) {
      if (::sendto(fd, payload.data(), payload.size(), 0, sa.get(), sa.len) !=
          static_cast<ssize_t>(payload.size())) {
        result = std::string("sendto: ") + std::strerror(errno);
      }
    }
    ::close(fd);
  });
  return failed.empty() ? result : failed;
}

}  // namespace zyt::test
