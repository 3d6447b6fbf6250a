// One page of a running zyt-api asked alone, then by a crowd of connections
// at once, each reply read whole; with the service's pid, its resident
// memory at rest, its peak during the crowd and how long it takes to come
// back within 40 MiB of rest.
//
//   page_crowd PORT PATH COOKIE N [PID]
//   page_crowd --config FILE [RULES]   writes the benches' large policy as config.json
//
// Prints "alone_ms A crowd N answered K crowd_ms B ratio R [rest_mib I peak_mib P back_s S]".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "big_policy.h"
#include "peak_rss.h"
#include "platform/files.h"
#include "support/raw_client.h"

namespace {

using Clock = std::chrono::steady_clock;

double residentMiB(const std::string& pid, const char* key) {
  return static_cast<double>(zyt::bench::statusKiB(pid, key)) / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zyt;
  if (argc >= 3 && std::string(argv[1]) == "--config") {
    const int rules = argc > 3 ? std::atoi(argv[3]) : bench::kRules;
    const firewall::FirewallConfigV2 cfg = bench::bigPolicy(rules);
    if (Error err = writeFile(argv[2], bench::configDocument(cfg), 0640)) {
      std::fprintf(stderr, "page_crowd: %s\n", err.message().c_str());
      return 1;
    }
    return 0;
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: page_crowd PORT PATH COOKIE N [PID] | --config FILE [RULES]\n");
    return 2;
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  const int port = std::atoi(argv[1]);
  const std::string request = std::string("GET ") + argv[2] +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + argv[3] +
                              "\r\nConnection: close\r\n\r\n";
  const size_t n = std::strtoul(argv[4], nullptr, 10);
  const std::string pid = argc > 5 ? argv[5] : "";
  const auto ask = [&](size_t count) {
    const auto t = Clock::now();
    const auto replies = test::crowd(port, count, [&](size_t) { return request; },
                                     std::chrono::minutes(10));
    size_t ok = 0;
    for (const auto& r : replies) ok += r.whole && r.status == 200;
    return std::pair{ok, std::chrono::duration<double, std::milli>(Clock::now() - t).count()};
  };
  const auto [aloneOk, alone] = ask(1);
  if (aloneOk != 1) {
    std::fprintf(stderr, "page_crowd: the page alone was not answered 200\n");
    return 1;
  }
  double rest = 0;
  if (!pid.empty()) {
    rest = residentMiB(pid, "VmRSS");
    std::ofstream("/proc/" + pid + "/clear_refs") << "5";
  }
  const auto [answered, ms] = ask(n);
  std::printf("alone_ms %.1f crowd %zu answered %zu crowd_ms %.1f ratio %.2f", alone, n, answered, ms,
              ms / alone);
  if (!pid.empty()) {
    const double peak = residentMiB(pid, "VmHWM");
    const auto t = Clock::now();
    while (residentMiB(pid, "VmRSS") > rest + 40 && Clock::now() - t < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf(" rest_mib %.1f peak_mib %.1f back_s %.2f", rest, peak,
                std::chrono::duration<double>(Clock::now() - t).count());
  }
  std::printf("\n");
  return answered == n ? 0 : 1;
}
