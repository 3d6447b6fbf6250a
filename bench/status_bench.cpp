// The status views' costs, each beside its yardstick: a sampler tick beside a
// plain read of the same /proc files; the dashboard with 1 and 8 veth
// interfaces beside its readers run one after another; flow parsing beside
// `conntrack -L` of a real table; the history load, bucketing and prune.
// Run as root inside `unshare --net --mount` (it builds links and a table).
//
//   status_bench [flows]      (default: 100000)
#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "appliance/api/dashboard_api.h"
#include "appliance/status/flows.h"
#include "appliance/status/history.h"
#include "appliance/status/samplers.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

using namespace zyt;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpuMs() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec * 1e3 + u.ru_utime.tv_usec / 1e3 + u.ru_stime.tv_sec * 1e3 +
         u.ru_stime.tv_usec / 1e3;
}

void sh(const std::string& cmd) {
  RunOptions o;
  o.argv = {"sh", "-c", cmd};
  o.timeout = RunOptions::kNoDeadline;
  const RunResult r = runProcess(o);
  if (r.error) std::fprintf(stderr, "%s: %s %s\n", cmd.c_str(), r.error.message().c_str(), r.err.c_str());
}

void samplerTick(const std::string& root) {
  std::string dev = "Inter-|   Receive |  Transmit\n face |bytes packets|bytes\n";
  for (int i = 0; i < 64; ++i) {
    dev += fmt::format("  eth{}: {} 1 0 0 0 0 0 0 {} 1 0 0 0 0 0 0\n", i, 1000000 + i, 2000000 + i);
  }
  std::string stat = "cpu  1 2 3 4 5 6 7 8 0 0\n";
  for (int i = 0; i < 64; ++i) stat += fmt::format("cpu{} 1 2 3 4 5 6 7 8 0 0\n", i);
  stat += "intr 1 2 3\nctxt 5\nbtime 1\n";
  (void)mkdirAll(root + "/proc/net", 0755);
  (void)writeFile(root + "/proc/net/dev", dev, 0644);
  (void)writeFile(root + "/proc/stat", stat, 0644);
  constexpr int kTicks = 2000;
  appliance::ThroughputSampler t;
  appliance::CPUSampler c;
  double c0 = cpuMs();
  for (int i = 0; i < kTicks; ++i) {
    t.tick(appliance::tryReadNetBytesPair(), int64_t{i} * 10000000000);
    c.tick(appliance::tryReadCPUStat());
  }
  const double tick = (cpuMs() - c0) / kTicks;
  c0 = cpuMs();
  for (int i = 0; i < kTicks; ++i) {
    std::string a, b;
    (void)readFile(root + "/proc/net/dev", a);
    (void)readFile(root + "/proc/stat", b);
  }
  const double read = (cpuMs() - c0) / kTicks;
  std::printf("sampler tick (64 ifaces, 64 cpus): %.3f ms CPU per tick; plain read %.3f ms\n", tick, read);
}

void dashboard(const std::string& root, const std::string& bin) {
  for (const char* p : {"nft", "journalctl", "fail2ban-client", "conntrack", "df"}) {
    (void)writeFile(bin + "/" + p, "#!/bin/sh\nexit 0\n", 0755);
  }
  (void)mkdirAll(root + "/sys", 0755);
  for (int n : {1, 8}) {
    sh("for i in $(seq 0 7); do ip link del bv$i 2>/dev/null; done; true");
    sh(fmt::format("for i in $(seq 0 {}); do ip link add bv$i type veth peer name bp$i && "
                   "ip link set bv$i up && ip link set bp$i up; done", n - 1));
    setenv("ZYT_ROOT", "", 1);  // the real /sys/class/net of the namespace
    const std::string method = "GET", target = "/api/dashboard", body;
    const api::Request req(api::RequestView{method, target, body, {}, ""}, target, {}, std::nullopt,
                           nullptr);
    auto t0 = Clock::now();
    constexpr int kRuns = 3;
    for (int i = 0; i < kRuns; ++i) (void)appliance::handleDashboard(req);
    const double whole = ms(Clock::now() - t0) / kRuns;
    t0 = Clock::now();
    for (int i = 0; i < kRuns; ++i) {
      (void)appliance::countNftDrops();
      (void)appliance::countSshAuthFailures();
      (void)appliance::countFail2banBans();
      (void)appliance::countConntrack();
      (void)appliance::realAlerts();
      const auto rows = appliance::readInterfaces();
      for (size_t k = 1; k < rows.size(); ++k) (void)appliance::ifDataRate("lo");  // one window each
      (void)appliance::readSystemInfo();
    }
    const double parts = ms(Clock::now() - t0) / kRuns;
    std::printf("dashboard (%d veth): %.0f ms; parts one after another: %.0f ms\n", n, whole, parts);
    setenv("ZYT_ROOT", root.c_str(), 1);
  }
}

void flows(int n) {
  std::string tool, kernel;
  for (int i = 0; i < n; ++i) {
    const std::string body = fmt::format(
        "udp      17 29 src=10.{}.{}.{} dst=192.0.2.{} sport={} dport={} packets=3 bytes={} "
        "src=192.0.2.{} dst=10.{}.{}.{} sport={} dport={} packets=2 bytes={} mark=0 use=1\n",
        i >> 16 & 255, i >> 8 & 255, i & 255, i % 200, 1024 + i % 60000, 53 + i % 7, 100 + i,
        i % 200, i >> 16 & 255, i >> 8 & 255, i & 255, 53 + i % 7, 1024 + i % 60000, 50 + i);
    tool += body;
    kernel += "ipv4     2 " + body;
  }
  for (const auto& [name, raw] : {std::pair{"tool", &tool}, {"kernel", &kernel}}) {
    const auto t0 = Clock::now();
    auto list = appliance::parseConntrack(*raw);
    std::unordered_map<std::string, appliance::TopEntry> talkers, dests, ports, apps;
    int64_t total = 0;
    for (auto& f : list) {
      appliance::labelFlow(f, std::nullopt);
      appliance::agg(talkers, f.src_ip, f.bytes);
      appliance::agg(dests, f.dst_ip, f.bytes);
      appliance::agg(ports, std::to_string(f.dst_port), f.bytes);
      appliance::agg(apps, f.app, f.bytes);
      total += f.bytes;
    }
    (void)appliance::topN(talkers, 10);
    std::printf("flows: parse, label and aggregate %zu (%s form, %lld bytes): %.0f ms\n",
                list.size(), name, static_cast<long long>(total), ms(Clock::now() - t0));
  }

  // A real table: UDP datagrams from distinct ports, tracked by a ct rule.
  sh("nft -f - <<'E'\ntable inet bench { chain out { type filter hook output priority 0;\n"
     " ct state new counter accept\n }\n}\nE");
  int sent = 0;
  for (int i = 0; i < n; ++i) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000001);
    a.sin_port = htons(static_cast<uint16_t>(1024 + i % 64000));
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_addr.s_addr = htonl(0x7f000002 + static_cast<uint32_t>(i / 64000));
    d.sin_port = htons(9);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&d), sizeof d) == 1) {
      ++sent;
    }
    close(s);
  }
  RunOptions o;
  o.argv = {"conntrack", "-L"};
  o.combinedOutput = true;
  const auto t0 = Clock::now();
  const RunResult r = runProcess(o);
  const double tool_ms = ms(Clock::now() - t0);
  const auto t1 = Clock::now();
  const auto listed = appliance::parseConntrack(r.out);
  std::printf("conntrack -L of a real table (%d sent, %zu listed): %.0f ms; our parse of it %.0f ms\n",
              sent, listed.size(), tool_ms, ms(Clock::now() - t1));
}

void history(const std::string& root) {
  const int64_t now = 1800000000;
  std::string data;
  for (int i = 0; i < 12000; ++i) {
    data += fmt::format(
        R"({{"t":{},"b":{},"f":{},"p":{{"tcp":{},"udp":{}}},"tk":[{{"key":"10.0.0.{}","bytes":9,"flows":1}},{{"key":"10.0.1.{}","bytes":8,"flows":1}}],"ap":[{{"key":"DNS","bytes":5,"flows":2}}]}})"
        "\n",
        now - 12000 * 50 + i * 50, i * 1000, i % 300, i, i, i % 250, i % 250);
  }
  (void)mkdirAll(root + "/var/lib/zyt", 0755);
  (void)writeFile(root + appliance::kTrafficHistoryPath, data, 0644);
  auto t0 = Clock::now();
  std::vector<appliance::HistRecord> recs;
  {
    std::lock_guard lk(appliance::trafficHistMu());
    recs = appliance::loadTrafficHistoryLocked();
  }
  const auto h = appliance::bucketHistory(recs, "7d", now);
  const double load = ms(Clock::now() - t0);
  t0 = Clock::now();
  {
    std::lock_guard lk(appliance::trafficHistMu());
    appliance::pruneTrafficHistory(now + 3600);  // drops the oldest: a rewrite
  }
  std::printf("history: load and bucket %zu records for 7d (%zu points): %.1f ms; prune %.1f ms\n",
              recs.size(), h.series.size(), load, ms(Clock::now() - t0));
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  char tmpl[] = "/tmp/status-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::string bin = root + "/bin";
  (void)mkdirAll(bin, 0755);
  setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
  setenv("ZYT_ROOT", root.c_str(), 1);
  samplerTick(root);
  history(root);
  dashboard(root, bin);
  // The real tools for the table.
  (void)removeFile(bin + "/conntrack");
  (void)removeFile(bin + "/nft");
  flows(n);
  sh("rm -rf " + root);
  return 0;
}
