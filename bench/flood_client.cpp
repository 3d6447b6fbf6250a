// Holds a flood of connections against a loopback HTTP server while two
// clients ask a route, one over a kept-alive connection and one opening a new
// connection for every request (as a browser's page load does), and prints
// both clients' latency. The flood comes from another loopback address (one
// host) and is any mix of:
//   --slow N          slow bodies: a header declaring 60000 bytes, then one body byte a second
//   --idle N          idle keep-alive connections: one request, then silence
//   --slow-headers N  a request header sent one byte a second
//   --slow-readers N  64 pipelined GETs of the probed route, the replies read 2 KB a second
// Whatever the server closes is opened again at the next tick (at most 1,000
// a tick, ten ticks a second).
//
//   flood_client PORT PROBE_PATH [--slow N] [--idle N] [--slow-headers N] [--slow-readers N]
//                [--slow-path P] [--header "Name: value"] [--seconds S] [--from ADDR]
//
// Prints "keepalive p50_ms A p99_ms B probes N failed F newconn p50_ms C
// p99_ms D probes M failed G open S I H R".
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
std::string floodFrom = "127.0.0.2";

bool sendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

struct Pool {
  enum Kind { SlowBody, Idle, SlowHeader, SlowReader } kind;
  std::string opening;
  std::vector<int> fds;
  std::vector<size_t> sent;  // bytes of `opening` sent, for slow headers

  size_t open() const {
    return static_cast<size_t>(std::count_if(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }));
  }
};

struct Flood {
  std::vector<Pool> pools;

  int dial(Pool::Kind kind) {
    const int c = zyt::test::dialLoopback(port, floodFrom.c_str());
    if (c < 0) return -1;
    if (kind == Pool::SlowReader) {
      const int small = 4096;
      ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
    return c;
  }

  // Opens what is closed and moves every connection on by one tick; one body
  // or header byte, or 2 KB read, when `second`.
  void tick(bool second) {
    size_t budget = 1000;
    for (Pool& p : pools) {
      for (size_t i = 0; i < p.fds.size(); ++i) {
        int& fd = p.fds[i];
        if (fd >= 0) {
          char sink[2048];
          const bool reads = p.kind != Pool::SlowReader || second;
          const ssize_t n = reads ? ::recv(fd, sink, sizeof sink, 0) : -1;
          if (reads && (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))) {
            ::close(fd);
            fd = -1;
          }
        }
        if (fd < 0 && budget > 0) {
          --budget;
          fd = dial(p.kind);
          if (fd < 0) continue;
          p.sent[i] = p.kind == Pool::SlowHeader ? 1 : p.opening.size();
          if (!sendAll(fd, p.opening.substr(0, p.sent[i]))) {
            ::close(fd);
            fd = -1;
          }
          continue;
        }
        if (fd < 0 || !second) continue;
        if (p.kind == Pool::SlowBody) sendAll(fd, "a");
        if (p.kind == Pool::SlowHeader && p.sent[i] < p.opening.size()) {
          sendAll(fd, p.opening.substr(p.sent[i]++, 1));
        }
      }
    }
  }
};

// The reply to one request over `fd`, read whole (Content-Length framed);
// false when the connection failed or the reply was not a 2xx.
bool ask(int fd, const std::string& request) {
  if (!sendAll(fd, request)) return false;
  std::string in;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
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

struct Probe {
  std::vector<double> ms;
  size_t failed = 0;

  double pct(double p) {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))];
  }
};

int dialProbe() {
  const int fd = zyt::test::dialLoopback(port);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Asks until `until`; a new connection for each request when `fresh`.
void probe(Probe& out, const std::string& request, bool fresh, Clock::time_point until) {
  int fd = -1;
  while (Clock::now() < until) {
    const auto t0 = Clock::now();
    if (fd < 0) fd = dialProbe();
    const bool ok = fd >= 0 && ask(fd, request);
    if (ok) {
      out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else {
      ++out.failed;
    }
    if (!ok || fresh) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: flood_client PORT PROBE_PATH [--slow N] [--idle N] "
                         "[--slow-headers N] [--slow-readers N] [--slow-path P] [--header H] "
                         "[--seconds S] [--from ADDR]\n");
    return 2;
  }
  port = std::atoi(argv[1]);
  const std::string probePath = argv[2];
  size_t counts[4] = {0, 0, 0, 0};
  std::string slowPath = "/api/login", header;
  int seconds = 10;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    const size_t n = std::strtoul(v.c_str(), nullptr, 10);
    if (k == "--slow") counts[Pool::SlowBody] = n;
    else if (k == "--idle") counts[Pool::Idle] = n;
    else if (k == "--slow-headers") counts[Pool::SlowHeader] = n;
    else if (k == "--slow-readers") counts[Pool::SlowReader] = n;
    else if (k == "--slow-path") slowPath = v;
    else if (k == "--header") header = v + "\r\n";
    else if (k == "--seconds") seconds = std::atoi(v.c_str());
    else if (k == "--from") floodFrom = v;
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  const std::string get = "GET " + probePath + " HTTP/1.1\r\nHost: x\r\n" + header + "\r\n";
  // A host without a session: its requests are the route's refusals.
  std::string pipelined;
  for (int i = 0; i < 64; ++i) pipelined += "GET " + probePath + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string openings[4] = {
      "POST " + slowPath +
          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          "Content-Length: 60000\r\n\r\n",
      "GET " + probePath + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET " + probePath + " HTTP/1.1\r\nHost: x\r\nUser-Agent: a-slow-header-of-some-length\r\n\r\n",
      pipelined,
  };
  Flood flood;
  size_t total = 0;
  for (int k = 0; k < 4; ++k) {
    if (counts[k] == 0) continue;
    total += counts[k];
    flood.pools.push_back(Pool{static_cast<Pool::Kind>(k), openings[k],
                               std::vector<int>(counts[k], -1), std::vector<size_t>(counts[k], 0)});
  }

  std::atomic<bool> done{false};
  std::thread keeper([&] {
    auto last = Clock::now();
    while (!done) {
      const bool second = Clock::now() - last >= std::chrono::seconds(1);
      if (second) last = Clock::now();
      flood.tick(second);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Long enough for every flood connection to have been opened.
  std::this_thread::sleep_for(std::chrono::seconds(total > 0 ? 2 + total / 10000 * 2 + 1 : 0));

  const std::string keptRequest = get;
  const std::string freshRequest =
      "GET " + probePath + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + header + "\r\n";
  Probe kept, fresh;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::thread t1([&] { probe(kept, keptRequest, false, until); });
  std::thread t2([&] { probe(fresh, freshRequest, true, until); });
  t1.join();
  t2.join();
  done = true;
  keeper.join();
  size_t open[4] = {0, 0, 0, 0};
  for (const Pool& p : flood.pools) open[p.kind] = p.open();
  std::printf("keepalive p50_ms %.2f p99_ms %.2f probes %zu failed %zu "
              "newconn p50_ms %.2f p99_ms %.2f probes %zu failed %zu open %zu %zu %zu %zu\n",
              kept.pct(0.5), kept.pct(0.99), kept.ms.size(), kept.failed, fresh.pct(0.5),
              fresh.pct(0.99), fresh.ms.size(), fresh.failed, open[0], open[1], open[2], open[3]);
  return 0;
}
