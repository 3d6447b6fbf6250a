#include "platform/config_file.h"
#include "platform/dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/sockaddr.h"

// How this differs from a resolver whose dial function is called for every
// query attempt: the upstream is chosen once per lookup, and a truncated
// answer is retried over TCP with that same upstream only.

namespace zyt {

namespace {

Error dialUDP(const std::string& hostport) {
  sockaddr_storage sa;
  socklen_t len = 0;
  if (!parseSockaddr(hostport, sa, len)) {
    return Error("dial udp " + hostport + ": invalid address");
  }
  const int fd = ::socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("dial udp " + hostport + ": socket: " + errnoText(errno));
  Error err;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    err = Error("dial udp " + hostport + ": connect: " + errnoText(errno));
  }
  ::close(fd);
  return err;
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// The texts a lookup failure carries, after the "lookup NAME on SERVER: " lead.
std::string statusText(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      return "no such host";
    case ARES_ETIMEOUT:
    case ARES_ECANCELLED:
      return "i/o timeout";
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_EBADRESP:
      return "server misbehaving";
    case ARES_ECONNREFUSED:
      return "connection refused";
    default:
      return text::toLower(ares_strerror(status));
  }
}

std::string addrText(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* p = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return net::IP::v4(p[0], p[1], p[2], p[3]).str();
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  uint8_t b[16];
  std::memcpy(b, &in6->sin6_addr, 16);
  return net::IP::fromBytes16(b).str();
}

struct Query {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

void onAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* q = static_cast<Query*>(arg);
  q->done = true;
  q->status = status;
  if (status == ARES_SUCCESS && res) {
    for (const ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
      if (n->ai_family == AF_INET || n->ai_family == AF_INET6) {
        q->addrs.push_back(addrText(n->ai_addr));
      }
    }
  }
  if (res) ares_freeaddrinfo(res);
}

class Channel {
 public:
  Channel() = default;
  ~Channel() {
    if (ch_) ares_destroy(ch_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int init(const std::string& server) {
    ares_options opts;
    std::memset(&opts, 0, sizeof opts);
    // Only what is set here counts: no search list, no hosts file, no
    // sortlist or rotation from the host's resolver configuration.
    opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    opts.timeout = 1000;  // per try; the caller's deadline bounds the whole lookup
    opts.tries = 2;
    opts.ndots = 1;
    opts.domains = nullptr;
    opts.ndomains = 0;
    char lookups[] = "b";
    opts.lookups = lookups;
    opts.sortlist = nullptr;
    opts.nsort = 0;
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
                     ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SORTLIST | ARES_OPT_NOROTATE;
    int st = ares_init_options(&ch_, &opts, mask);
    if (st != ARES_SUCCESS) {
      ch_ = nullptr;
      return st;
    }
    return ares_set_servers_ports_csv(ch_, server.c_str());
  }
  ares_channel get() const { return ch_; }

 private:
  ares_channel ch_ = nullptr;
};

// Drives the channel until the query has answered or the deadline passed.
void runUntil(ares_channel ch, Query& q, StubResolver::Clock::time_point deadline) {
  using namespace std::chrono;
  while (!q.done) {
    const auto now = StubResolver::Clock::now();
    if (now >= deadline) {
      ares_cancel(ch);  // answers the query with ARES_ECANCELLED
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd pfds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (!events) continue;
      pfds[n++] = pollfd{socks[i], events, 0};
    }
    const auto left = duration_cast<microseconds>(deadline - now);
    timeval maxtv{static_cast<time_t>(left.count() / 1000000),
                  static_cast<suseconds_t>(left.count() % 1000000)};
    timeval tv;
    const timeval* wait = ares_timeout(ch, &maxtv, &tv);
    const int ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    const int ready = ::poll(pfds, n, ms);
    if (ready <= 0) {
      // Time-outs and retries.
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      const short ev = pfds[i].revents;
      if (!ev) continue;
      const bool rd = ev & (POLLIN | POLLERR | POLLHUP);
      const bool wr = ev & (POLLOUT | POLLERR | POLLHUP);
      ares_process_fd(ch, rd ? pfds[i].fd : ARES_SOCKET_BAD, wr ? pfds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

}  // namespace

StubResolver::StubResolver(std::vector<std::string> upstreams) : upstreams_(std::move(upstreams)) {}

Error StubResolver::pickUpstream(std::string& chosen) const {
  Error first;
  for (const auto& up : upstreams_) {
    const Error err = dialUDP(up);
    if (!err) {
      chosen = up;
      return Error();
    }
    if (!first) first = err;
  }
  if (!first) first = Error("dial udp: no upstream servers");
  return first;
}

Error StubResolver::lookupIP(std::string_view host, Clock::time_point deadline,
                             std::vector<std::string>& out) const {
  out.clear();
  if (const auto ip = net::parseIP(host)) {
    out.push_back(ip->str());
    return Error();
  }
  config::assertOutsideUpdateCycle("resolve " + std::string(host));
  const std::string name(host);
  std::string server;
  if (Error err = pickUpstream(server)) return Error("lookup " + name + ": " + err.message());
  const std::string lead = "lookup " + name + " on " + server + ": ";
  if (name.find('\0') != std::string::npos) return Error(lead + "no such host");

  initLibrary();
  Query q;  // outlives the channel, whose end may still answer it
  Channel ch;
  if (const int st = ch.init(server); st != ARES_SUCCESS) {
    return Error(lead + text::toLower(ares_strerror(st)));
  }
  ares_addrinfo_hints hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;  // A and AAAA, sent together
  ares_getaddrinfo(ch.get(), name.c_str(), nullptr, &hints, onAddrInfo, &q);
  runUntil(ch.get(), q, deadline);
  if (!q.done) return Error(lead + "i/o timeout");
  if (q.status != ARES_SUCCESS) return Error(lead + statusText(q.status));
  if (q.addrs.empty()) return Error(lead + "no such host");
  out = std::move(q.addrs);
  return Error();
}

}  // namespace zyt
