// Holds a flood of connections against a loopback HTTP server while one
// client asks a route over a keep-alive connection, and prints that client's
// latency: the flood is slow bodies (a header, then one body byte a second)
// and idle keep-alive connections (one request, then silence); whatever the
// server closes is opened again at the next tick.
//
//   flood_client PORT PROBE_PATH [--slow N] [--idle N] [--slow-path P]
//                [--header "Name: value"] [--seconds S]
//
// Prints "p50_ms P50 p99_ms P99 probes N failed F slow_open S idle_open I".
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_client.h"

namespace {

using Clock = std::chrono::steady_clock;

int port = 0;

int dial(bool nonBlocking) {
  const int fd = zyt::test::dialLoopback(port);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (nonBlocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

struct Flood {
  std::string slowHead, idleRequest;
  std::vector<int> slow, idle;

  // Opens what is closed; one body byte on every slow connection when `trickle`.
  void tick(bool trickle) {
    auto keep = [](std::vector<int>& fds, const std::string& opening) {
      for (int& fd : fds) {
        if (fd >= 0) {
          char sink[4096];
          const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::close(fd);
            fd = -1;
          }
        }
        if (fd < 0 && (fd = dial(true)) >= 0 && !sendAll(fd, opening)) {
          ::close(fd);
          fd = -1;
        }
      }
    };
    keep(slow, slowHead);
    keep(idle, idleRequest);
    if (trickle) {
      for (int fd : slow) {
        if (fd >= 0) sendAll(fd, "a");
      }
    }
  }
  size_t open(const std::vector<int>& fds) const {
    return static_cast<size_t>(std::count_if(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }));
  }
};

// One request and its whole reply (Content-Length framed) over `fd`; false
// when the connection failed or the reply was not a 2xx.
bool ask(int fd, const std::string& request) {
  if (!sendAll(fd, request)) return false;
  std::string in;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    size_t length = 0;
    const size_t cl = in.find("Content-Length: ");
    if (cl != std::string::npos && cl < end) length = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
    if (in.size() >= end + 4 + length) return in.compare(9, 1, "2") == 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: flood_client PORT PROBE_PATH [--slow N] [--idle N] "
                         "[--slow-path P] [--header H] [--seconds S]\n");
    return 2;
  }
  port = std::atoi(argv[1]);
  const std::string probePath = argv[2];
  size_t slowCount = 0, idleCount = 0;
  std::string slowPath = "/api/login", header;
  int seconds = 10;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--slow") slowCount = std::strtoul(v.c_str(), nullptr, 10);
    else if (k == "--idle") idleCount = std::strtoul(v.c_str(), nullptr, 10);
    else if (k == "--slow-path") slowPath = v;
    else if (k == "--header") header = v + "\r\n";
    else if (k == "--seconds") seconds = std::atoi(v.c_str());
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  Flood flood;
  flood.slowHead = "POST " + slowPath +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: 60000\r\n\r\n";
  flood.idleRequest = "GET " + probePath + " HTTP/1.1\r\nHost: x\r\n\r\n";
  flood.slow.assign(slowCount, -1);
  flood.idle.assign(idleCount, -1);
  flood.tick(false);

  std::atomic<bool> done{false};
  std::thread keeper([&] {
    auto lastByte = Clock::now();
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const bool trickle = Clock::now() - lastByte >= std::chrono::seconds(1);
      if (trickle) lastByte = Clock::now();
      flood.tick(trickle);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(slowCount + idleCount > 0 ? 3 : 0));

  const std::string request = "GET " + probePath + " HTTP/1.1\r\nHost: x\r\n" + header + "\r\n";
  std::vector<double> ms;
  size_t failed = 0;
  int fd = -1;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    const auto t0 = Clock::now();
    if (fd < 0) fd = dial(false);
    const bool ok = fd >= 0 && ask(fd, request);
    if (ok) {
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else {
      ++failed;
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  done = true;
  keeper.join();
  const size_t slowOpen = flood.open(flood.slow), idleOpen = flood.open(flood.idle);
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))];
  };
  std::printf("p50_ms %.2f p99_ms %.2f probes %zu failed %zu slow_open %zu idle_open %zu\n",
              pct(0.5), pct(0.99), ms.size(), failed, slowOpen, idleOpen);
  return 0;
}
