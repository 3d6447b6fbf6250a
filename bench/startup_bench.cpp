// Start-up with a large configuration: the time from starting zyt-api to its
// first reply, beside one read and decode of the same file, with the reads
// and writes of config.json seen meanwhile and the resident memory after.
//
// Usage: startup_bench ZYT_API STANDINS_DIR [RUNS (3)]. The yardstick is the
// median of one read and decode each by fresh processes (startup_bench
// --read-decode), so both sides start from a cold heap. Runs inside a network
// namespace of its own (scripts/bench-startup), against a temporary root
// holding the policy of 10,000 rules over 200 aliases of 1,000 entries: per
// run a first start (nothing seeded yet) and a restart (all seeded), then a
// start with an empty configuration as the yardstick of the bare start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "big_policy.h"
#include "model/config_store.h"
#include "platform/config_file.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/json_codec.h"
#include "platform/json_value.h"
#include "support/file_events.h"

extern char** environ;

namespace {

using namespace zyt;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPort = 18080;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Whether an HTTP reply to GET /api/me came back on a fresh connection.
bool answers() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    char buf[16];
    ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
         ::recv(fd, buf, sizeof buf, 0) > 0;
  }
  ::close(fd);
  return ok;
}

long rssKiB(pid_t pid) {
  std::string status;
  if (readFile(fmt::format("/proc/{}/status", pid), status)) return -1;
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

struct Start {
  double toReply = 0;
  int reads = 0;   // opens of config.json
  int writes = 0;  // renames onto config.json
  long rssAfter = 0;
};

Start startOnce(const std::string& api, const std::string& standins, const std::string& root) {
  std::vector<std::string> env = {
      "PATH=" + standins + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "LANG=C.UTF-8",
      "TZ=UTC",
      "ZYT_ROOT=" + root,
      fmt::format("ZYT_API_ADDR=127.0.0.1:{}", kPort),
      "ZYT_STANDIN_LOG=" + root + "/standins.log",
      "ZYT_STANDIN_STATE=" + root + "/standin-state",
  };
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = api;
  char* argv[] = {prog.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, (root + "/zyt-api.log").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);

  Start s;
  test::FileEvents watch(root + "/etc/zyt", "config.json");
  pid_t pid = -1;
  const auto t0 = Clock::now();
  if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
    std::fprintf(stderr, "startup_bench: cannot start %s\n", prog.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  while (!answers()) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "startup_bench: zyt-api ended during start-up (see %s/zyt-api.log)\n",
                   root.c_str());
      std::exit(1);
    }
    if (Clock::now() - t0 > 120s) {
      std::fputs("startup_bench: no reply within 120 s\n", stderr);
      std::exit(1);
    }
    std::this_thread::sleep_for(2ms);
  }
  s.toReply = seconds(Clock::now() - t0);
  const auto seen = watch.take();
  s.reads = seen.opens;
  s.writes = seen.replaced;
  // Idle: the background tasks have made their first rounds.
  std::this_thread::sleep_for(3s);
  s.rssAfter = rssKiB(pid);
  ::kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return s;
}

// One read and decode of the file by a fresh process, as zyt-api's start
// makes it: the median over `runs` processes.
double readAndDecode(const std::string& self, const std::string& root, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const std::string cmd = fmt::format("ZYT_ROOT='{}' '{}' --read-decode", root, self);
    FILE* p = ::popen(cmd.c_str(), "r");
    double v = -1;
    if (!p || std::fscanf(p, "%lf", &v) != 1 || ::pclose(p) != 0 || v < 0) {
      std::fputs("startup_bench: the written configuration does not read back\n", stderr);
      std::exit(1);
    }
    t.push_back(v);
  }
  return median(t);
}

int readDecodeOnce() {
  const auto t0 = Clock::now();
  firewall::FirewallConfigV2 cfg;
  if (firewall::readFirewallConfigForUpdate(cfg)) return 1;
  fmt::print("{:.6f}\n", seconds(Clock::now() - t0));
  return 0;
}

void row(const char* what, const std::vector<Start>& runs, double decode) {
  std::vector<double> t;
  for (const auto& r : runs) t.push_back(r.toReply);
  const Start& last = runs.back();
  const double m = median(t);
  fmt::print("{:<28} {:>8.3f} s {:>8.1f} x {:>6} {:>6} {:>9.1f} MiB\n", what, m,
             decode > 0 ? m / decode : 0, last.reads, last.writes, last.rssAfter / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--read-decode") return readDecodeOnce();
  if (argc < 3) {
    std::fputs("usage: startup_bench ZYT_API STANDINS_DIR [RUNS]\n", stderr);
    return 2;
  }
  const std::string api = argv[1];
  const std::string standins = argv[2];
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();

  char tmpl[] = "/tmp/zyt-startup-bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  ::setenv("ZYT_ROOT", root.c_str(), 1);
  (void)mkdirAll(root + "/etc/zyt", 0755);
  (void)mkdirAll(root + "/var/lib/zyt", 0755);
  const std::string config = root + "/etc/zyt/config.json";
  const std::string unseeded = bench::configDocument(bench::bigPolicy());
  const double fileMiB = static_cast<double>(unseeded.size()) / (1 << 20);

  std::vector<Start> first;
  std::vector<Start> again;
  std::vector<double> decodes;
  for (int i = 0; i < runs; ++i) {
    (void)replaceFile(config, unseeded, {.mode = 0640});
    decodes.push_back(readAndDecode(self, root, 3));
    first.push_back(startOnce(api, standins, root));
    again.push_back(startOnce(api, standins, root));
  }
  const double seededMiB = [&] {
    std::string text;
    (void)readFile(config, text);
    return static_cast<double>(text.size()) / (1 << 20);
  }();
  const double decode = median(decodes);

  (void)replaceFile(config, "{}", {.mode = 0640});
  std::vector<Start> empty;
  for (int i = 0; i < runs; ++i) empty.push_back(startOnce(api, standins, root));

  fmt::print("config.json: {:.1f} MiB unseeded, {:.1f} MiB seeded; one read and decode "
             "{:.3f} s (median of {})\n",
             fileMiB, seededMiB, decode, 3 * runs);
  fmt::print("{:<28} {:>10} {:>10} {:>6} {:>6} {:>13}\n", "start (median of runs)",
             "to reply", "x decode", "reads", "writes", "RSS after 3 s");
  row("first start (unseeded)", first, decode);
  row("restart (seeded)", again, decode);
  row("empty configuration", empty, 0);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
