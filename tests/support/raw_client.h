#pragma once
// Plain TCP clients of a loopback server, for tests that hold connections
// open, send requests byte by byte or watch how a connection ends.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zyt::test {

// A connection to 127.0.0.1:port, from `source` (another loopback address)
// when given, or -1.
int dialLoopback(int port, const char* source = nullptr);
void sendText(int fd, std::string_view text);

// What arrives until the peer closes, and whether it did within `wait` of
// silence.
struct Received {
  std::string bytes;
  bool closed = false;
};
Received receive(int fd, std::chrono::milliseconds wait = std::chrono::seconds(2));
// What arrives until it holds `needle`, the peer closes or `wait` passes.
std::string awaitReply(int fd, std::string_view needle,
                       std::chrono::milliseconds wait = std::chrono::seconds(2));

// One reply of a crowd: its status and head, and how much body came (the
// first connection's body kept whole).
struct CrowdReply {
  int status = 0;
  std::string head;
  std::string body;
  size_t bodyBytes = 0;
  bool whole = false;  // as long as its Content-Length says
};
// Sends request(i) on each of `n` connections opened one after the other and
// reads every reply, all of them together, until each is whole or `wait` has
// passed.
std::vector<CrowdReply> crowd(int port, size_t n, const std::function<std::string(size_t)>& request,
                              std::chrono::milliseconds wait);

}  // namespace zyt::test
