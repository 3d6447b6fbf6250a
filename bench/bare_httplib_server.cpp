// cpp-httplib with its default settings (or zyt-api's keep-alive) serving the
// bytes zyt-api sends for /api/me, so a throughput comparison measures only
// what the service adds.
#include <httplib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

int main(int argc, char** argv) {
  // --keep-alive: connections kept as zyt-api keeps them (any number of
  // requests, two minutes idle) in place of the library's five requests.
  const bool keepAlive = argc == 3 && std::string_view(argv[2]) == "--keep-alive";
  if (argc != 2 && !keepAlive) {
    std::fprintf(stderr, "usage: %s PORT [--keep-alive]\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  errno = 0;
  const long port = std::strtol(argv[1], &end, 10);
  if (errno != 0 || end == argv[1] || *end != '\0' || port < 1 || port > 65535) {
    std::fprintf(stderr, "%s: invalid port %s\n", argv[0], argv[1]);
    return 2;
  }
  httplib::Server server;
  // Without it both servers measure the delayed-ACK stall, not themselves.
  server.set_tcp_nodelay(true);
  if (keepAlive) {
    server.set_keep_alive_max_count(std::numeric_limits<int>::max());
    server.set_keep_alive_timeout(120);
  }
  server.Get("/api/me", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"user\":{\"username\":\"admin\",\"role\":\"superadmin\"}}\n",
                    "application/json");
  });
  if (!server.listen("127.0.0.1", static_cast<int>(port))) {
    std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%ld\n", argv[0], port);
    return 1;
  }
  return 0;
}
