#include "support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zyt::test {

int dialLoopback(int port, const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendText(int fd, std::string_view text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

Received receive(int fd, std::chrono::milliseconds wait) {
  Received r;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return r;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.bytes.append(buf, static_cast<size_t>(n));
  }
}

std::string awaitReply(int fd, std::string_view needle, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::string out;
  char buf[4096];
  while (out.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<CrowdReply> crowd(int port, size_t n, const std::function<std::string(size_t)>& request,
                              std::chrono::milliseconds wait) {
  std::vector<int> fds;
  std::vector<CrowdReply> replies(n);
  std::vector<std::string> in(n);
  std::vector<size_t> want(n, 0);
  size_t left = n;
  for (size_t i = 0; i < n; ++i) {
    const int fd = dialLoopback(port);
    if (fd >= 0) sendText(fd, request(i));
    fds.push_back(fd);
    if (fd < 0) --left;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<char> buf(1 << 20);
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> p;
    std::vector<size_t> which;
    for (size_t i = 0; i < n; ++i) {
      if (replies[i].whole || fds[i] < 0) continue;
      p.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (size_t k = 0; k < p.size(); ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const size_t i = which[k];
      CrowdReply& r = replies[i];
      const ssize_t got = ::recv(fds[i], buf.data(), buf.size(), 0);
      if (got <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
        --left;
        continue;
      }
      if (r.head.empty()) {
        in[i].append(buf.data(), static_cast<size_t>(got));
        const size_t end = in[i].find("\r\n\r\n");
        if (end == std::string::npos) continue;
        r.head = in[i].substr(0, end + 4);
        r.status = std::stoi(r.head.substr(9, 3));
        const size_t cl = r.head.find("Content-Length: ");
        want[i] = cl == std::string::npos ? 0 : std::stoul(r.head.substr(cl + 16));
        r.bodyBytes = in[i].size() - end - 4;
        if (i == 0) r.body = in[i].substr(end + 4);
        in[i].clear();
      } else {
        r.bodyBytes += static_cast<size_t>(got);
        if (i == 0) r.body.append(buf.data(), static_cast<size_t>(got));
      }
      if (r.bodyBytes >= want[i]) {
        r.whole = true;
        --left;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return replies;
}


}  // namespace zyt::test
