// The dashboard bar: the whole reply over a 100 MB event log of alerts and a
// 1,000,000-line proxy log, min and median of five rounds (and of the event
// log pass alone) and peak memory growth, beside `grep -c` over the same
// files. The control tools and systemd are
// stand-ins first on PATH; the host's are never called.
//
// Usage: ops_dashboard_bench [EVE_MB (100)] [ACCESS_LINES (1000000)]
// Works in a temporary root of its own.
#include <fmt/core.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "inspection/ops_dashboard.h"
#include "model/config_store.h"
#include "peak_rss.h"
#include "platform/process.h"

namespace {

using namespace zyt;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double runTimed(const std::string& cmd) {
  const auto t0 = Clock::now();
  RunOptions o;
  o.argv = {"sh", "-c", cmd};
  o.timeout = std::chrono::minutes(5);
  (void)runProcess(o);
  return seconds(Clock::now() - t0);
}

void standIn(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t eveMB = argc > 1 ? std::stoul(argv[1]) : 100;
  const size_t accessLines = argc > 2 ? std::stoul(argv[2]) : 1000000;
  char tmpl[] = "/tmp/zyt-dash-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  setenv("ZYT_ROOT", root.c_str(), 1);
  const std::string bin = root + "/bin";
  std::filesystem::create_directories(bin);
  standIn(bin, "systemctl", "[ \"$1\" = is-active ] && echo active; exit 0");
  standIn(bin, "suricatasc", "echo '{\"message\":{\"ips\":{\"accepted\":1,\"blocked\":2}}}'");
  standIn(bin, "ps", "echo 500");
  standIn(bin, "nft", "exit 1");
  setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
  std::filesystem::create_directories(root + "/etc/zyt");
  std::ofstream(root + "/etc/zyt/config.json") << R"({"firewall":{"version":2}})";

  const std::string eve = root + "/var/log/suricata/eve.json";
  const std::string access = root + "/var/log/squid/access.log";
  std::filesystem::create_directories(root + "/var/log/suricata");
  std::filesystem::create_directories(root + "/var/log/squid");
  {
    std::ofstream out(eve);
    size_t written = 0;
    for (size_t i = 0; written < eveMB * 1000000; ++i) {
      const std::string line = fmt::format(
          R"({{"timestamp":"2026-12-15T10:00:00.{:06}+0000","flow_id":{},"in_iface":"eth1",)"
          R"("event_type":"alert","src_ip":"10.0.{}.{}","src_port":{},"dest_ip":"203.0.113.{}",)"
          R"("dest_port":443,"proto":"TCP","alert":{{"action":"allowed","gid":1,)"
          R"("signature_id":{},"rev":3,"signature":"ET POLICY sample rule {}","category":)"
          R"("Potential Corporate Privacy Violation","severity":2}},"http":{{"hostname":)"
          R"("host{}.example"}}}})"
          "\n",
          i % 1000000, i, i % 250, i % 200, 1024 + i % 60000, i % 250, 2000000 + i % 5000, i % 5000,
          i % 3000);
      out << line;
      written += line.size();
    }
  }
  {
    std::ofstream out(access);
    for (size_t i = 0; i < accessLines; ++i) {
      static const char* kinds[] = {"TCP_MISS/200", "TCP_TUNNEL/200", "TCP_DENIED/403",
                                    "NONE_NONE/200 TAG_NONE"};
      out << fmt::format(
          "1765792800.{:03} 12 10.0.0.{} {} 5120 GET https://site{}.example/ - "
          "HIER_DIRECT/203.0.113.9 text/html\n",
          i % 1000, i % 250, kinds[i % 4], i % 9000);
    }
  }

  const long before = bench::vmKiB("VmRSS");
  bench::resetPeakRSS();
  std::vector<double> whole, eveOnly;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    const inspection::OpsDashboard d = inspection::buildOpsDashboard(firewall::readFirewallConfigV2());
    whole.push_back(seconds(Clock::now() - t0));
    t0 = Clock::now();
    const inspection::EveAlertSummary alerts = inspection::readEveAlerts(20, 10);
    eveOnly.push_back(seconds(Clock::now() - t0));
    std::printf("dashboard round %d: %.3f s (%zu recent alerts, %zu top hosts), event log pass %.3f s\n",
                round, whole.back(), d.recent_alerts.size(), d.top_blocked_domains.size(),
                eveOnly.back());
  }
  const long peak = bench::vmKiB("VmHWM") - before;
  const auto minMedian = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::pair{v.front(), v[v.size() / 2]};
  };
  const auto [wMin, wMed] = minMedian(whole);
  const auto [eMin, eMed] = minMedian(eveOnly);
  std::printf(
      "dashboard over %zu MB eve.json and %zu access lines: min %.3f s, median %.3f s "
      "(event log pass min %.3f s, median %.3f s), peak growth %.1f MB\n",
      eveMB, accessLines, wMin, wMed, eMin, eMed, peak / 1024.0);
  const double grepEve = runTimed("grep -c '\"event_type\":\"alert\"' " + eve);
  const double grepAccess = runTimed("grep -c TCP_DENIED " + access);
  std::printf("beside: grep -c over eve.json %.3f s, over access.log %.3f s\n", grepEve,
              grepAccess);
  std::filesystem::remove_all(root);
  return 0;
}
