#pragma once
// Plain TCP clients of a loopback server, for tests that hold connections
// open, send requests byte by byte or watch how a connection ends.
#include <chrono>
#include <string>
#include <string_view>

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

}  // namespace zyt::test
