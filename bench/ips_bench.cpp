// The IDS engine's bars, each beside the plain tool on the same file:
//   rule statistics of a 100,000-signature ruleset against `grep -c msg:`;
//   the first tail pass over a 1,000,000-line event log (one line in ten an
//   alert) against `grep -c`, with the peak memory growth of the pass;
//   parse and write of a 16 MiB hash export (about 250,000 digests).
// Usage: ips_bench [RULES (100000)] [EVENT LINES (1000000)] [DIGESTS (250000)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/core.h>

#include "inspection/malware_hashes.h"
#include "inspection/suricata_events.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/root.h"
#include "peak_rss.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double timedGrep(const std::string& pattern, const std::string& file, std::string& out) {
  zyt::RunOptions o;
  o.argv = {"grep", "-c", pattern, file};
  const auto t0 = Clock::now();
  const zyt::RunResult r = zyt::runProcess(o);
  const double ms = msSince(t0);
  out = r.out.empty() ? "?" : r.out.substr(0, r.out.find('\n'));
  return ms;
}

const char* kClasses[] = {"ET MALWARE", "ET SCAN", "ET EXPLOIT", "ET POLICY", "ET INFO",
                          "ET TROJAN", "ET WEB_SERVER", "ET DOS", "GPL ATTACK_RESPONSE", "ET HUNTING"};

}  // namespace

int main(int argc, char** argv) {
  const long rules = argc > 1 ? std::atol(argv[1]) : 100000;
  const long lines = argc > 2 ? std::atol(argv[2]) : 1000000;
  const long digests = argc > 3 ? std::atol(argv[3]) : 250000;
  const std::string dir = std::filesystem::temp_directory_path() / "zyt-ips-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/var/lib/suricata/rules");
  std::filesystem::create_directories(dir + "/var/lib/suricata/hashes");
  setenv("ZYT_ROOT", dir.c_str(), 1);
  std::mt19937 rng(7);

  // Rule statistics.
  std::string text;
  for (long i = 0; i < rules; ++i) {
    const bool off = i % 5 == 0;
    const uint32_t cls = rng() % 10, path = rng();
    text += fmt::format(
        "{}alert http $HOME_NET any -> $EXTERNAL_NET any (msg:\"{} Sample signature number {}\"; "
        "flow:established,to_server; http.uri; content:\"/path/{}\"; classtype:trojan-activity; "
        "sid:{}; rev:{}; metadata:created_at 2024_01_01, updated_at 2024_06_01;)\n",
        off ? "# " : "", kClasses[cls], i, path, 2000000 + i, 1 + i % 7);
  }
  const std::string rulesFile = dir + "/var/lib/suricata/rules/suricata.rules";
  (void)zyt::writeFile(rulesFile, text, 0644);
  auto t0 = Clock::now();
  zyt::inspection::RuleStats stats;
  (void)zyt::inspection::ruleStatsOfFile(rulesFile, stats);
  const double statsMs = msSince(t0);
  std::string grepOut;
  const double grepMs = timedGrep("msg:", rulesFile, grepOut);
  fmt::print("rule stats: {} rules ({} enabled, {} categories, {:.1f} MB) in {:.1f} ms; "
             "grep -c msg: {} in {:.1f} ms; ratio {:.2f}\n",
             stats.total, stats.enabled, stats.categories.size(), text.size() / 1e6, statsMs,
             grepOut, grepMs, statsMs / grepMs);
  text.clear();
  text.shrink_to_fit();

  // First tail pass.
  const std::string eve = dir + "/eve.json";
  {
    FILE* f = std::fopen(eve.c_str(), "w");
    for (long i = 0; i < lines; ++i) {
      if (i % 10 == 0) {
        std::fprintf(f,
                     "{\"timestamp\":\"2026-01-01T00:00:00.%06ld+0000\",\"flow_id\":%ld,"
                     "\"in_iface\":\"eth0\",\"event_type\":\"alert\",\"src_ip\":\"10.0.%ld.%ld\","
                     "\"src_port\":%ld,\"dest_ip\":\"192.0.2.1\",\"dest_port\":443,\"proto\":\"TCP\","
                     "\"alert\":{\"action\":\"allowed\",\"gid\":1,\"signature_id\":%ld,\"rev\":1,"
                     "\"signature\":\"ET SCAN Sample\",\"category\":\"Attempted Recon\",\"severity\":2}}\n",
                     i % 1000000, i, (i / 256) % 256, i % 256, 1024 + i % 60000, 2000000 + i % 5000);
      } else {
        std::fprintf(f,
                     "{\"timestamp\":\"2026-01-01T00:00:00.%06ld+0000\",\"flow_id\":%ld,"
                     "\"in_iface\":\"eth0\",\"event_type\":\"flow\",\"src_ip\":\"10.0.%ld.%ld\","
                     "\"src_port\":%ld,\"dest_ip\":\"198.51.100.7\",\"dest_port\":80,\"proto\":\"TCP\","
                     "\"flow\":{\"pkts_toserver\":5,\"pkts_toclient\":4,\"bytes_toserver\":420,"
                     "\"bytes_toclient\":3100,\"start\":\"2026-01-01T00:00:00.000000+0000\","
                     "\"end\":\"2026-01-01T00:00:01.000000+0000\",\"age\":1,\"state\":\"closed\","
                     "\"reason\":\"timeout\",\"alerted\":false}}\n",
                     i % 1000000, i, (i / 256) % 256, i % 256, 1024 + i % 60000);
      }
    }
    std::fclose(f);
  }
  zyt::bench::resetPeakRSS();
  const long rssBefore = zyt::bench::vmKiB("VmRSS");
  zyt::inspection::EveTail tail(eve);
  t0 = Clock::now();
  tail.pass();
  const double tailMs = msSince(t0);
  const long peakGrowth = zyt::bench::vmKiB("VmHWM") - rssBefore;
  const double grepEveMs = timedGrep("\"event_type\":\"alert\"", eve, grepOut);
  fmt::print("tail pass: {} lines ({:.0f} MB), {} kept in {:.1f} ms, peak growth {} KiB; "
             "grep -c alerts {} in {:.1f} ms\n",
             lines, std::filesystem::file_size(eve) / 1e6, zyt::inspection::eveBufferCount(), tailMs,
             peakGrowth, grepOut, grepEveMs);

  // Hash export.
  std::string exportText = "# recent digests\n";
  for (long i = 0; i < digests; ++i) {
    for (int k = 0; k < 8; ++k) exportText += fmt::format("{:08x}", static_cast<uint32_t>(rng()));
    exportText += "\r\n";
  }
  t0 = Clock::now();
  int64_t kept = 0;
  const std::string list = zyt::inspection::hashListOf(exportText, kept);
  const double parseMs = msSince(t0);
  (void)zyt::replaceFile(zyt::sysPath(zyt::inspection::kMalwareHashList), list, {.mode = 0644});
  const double hashMs = msSince(t0);
  fmt::print("hash export: {:.1f} MiB, {} digests parsed in {:.1f} ms, parsed and written "
             "(replaced by rename, with fsync) in {:.1f} ms\n",
             exportText.size() / 1048576.0, kept, parseMs, hashMs);
  std::filesystem::remove_all(dir);
  return 0;
}
