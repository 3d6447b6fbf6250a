// The threat-intelligence bars: a 1,000,000-line feed of each format, from
// memory, parsed, filtered through the default allowlist and turned into its
// output (the resolver include; the merged set and its script; the URL file),
// each timed with its peak memory growth; beside them the real `nft -f` of
// the million-element set and `unbound-checkconf` of the include, as ratios.
// Then the SNI rule regeneration from a 1,000,000-name include and 100,000
// URLs.
//
// Usage: threat_bench [LINES (1000000)] [--repeat N (1)] [--no-tools] [--only FORMAT]
// With repeats each format's steps print their min and median; --no-tools
// (or --only one format) leaves out the real tools and the SNI step, for
// quick comparisons.
// The program moves into a network namespace of its own before it loads
// anything; its files live in a temporary root.
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "model/config_store.h"
#include "inspection/sni_ja3.h"
#include "inspection/threat_feeds.h"
#include "inspection/threat_outputs.h"
#include "peak_rss.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/root.h"

namespace {

using namespace zyt;
using namespace zyt::inspection;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The process's processor time (user and system), which a busy machine
// stretches less than the wall clock.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Distinct plausible names: the allowlist keeps a few of them out.
std::string name(size_t i) {
  static const char* tlds[] = {"com", "net", "org", "info", "xyz"};
  return fmt::format("host{}.d{}.{}", i, i % 9973, tlds[i % 5]);
}

std::string body(const std::string& format, size_t lines) {
  std::string b;
  b.reserve(lines * 40);
  for (size_t i = 0; i < lines; ++i) {
    if (format == "hostfile") {
      b += "0.0.0.0 " + name(i) + "\n";
    } else if (format == "unbound-direct") {
      b += "local-zone: \"" + name(i) + ".\" always_nxdomain\n";
    } else if (format == "spamhaus-drop") {
      // Mostly /32 hosts with some wider networks over them.
      const uint32_t a = static_cast<uint32_t>(0x0A000000u + i * 7);
      const int prefix = i % 50 == 0 ? 24 : 32;
      b += fmt::format("{}.{}.{}.{}/{} ; SBL{}\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                       a & 255, prefix, i);
    } else if (format == "plain-urls") {
      b += "http://" + name(i) + "/path/" + std::to_string(i) + "\n";
    } else {
      b += name(i) + "\n";
    }
  }
  return b;
}

struct Figures {
  std::vector<double> parse, filter, output, total, cpu, peakMB;
};

double minOf(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }
double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

RunResult run(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  o.combinedOutput = true;
  o.timeout = std::chrono::minutes(10);
  return runProcess(o);
}

}  // namespace

int main(int argc, char** argv) {
  size_t lines = 1000000;
  int repeats = 1;
  bool tools = true;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--no-tools") == 0) {
      tools = false;
    } else {
      lines = std::strtoul(argv[i], nullptr, 10);
    }
  }
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET)");
    return 1;
  }
  const std::string root = std::filesystem::temp_directory_path() /
                           ("zyt-threat-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root + "/etc/unbound");
  std::filesystem::create_directories(root + "/tmp");
  std::filesystem::create_directories(root + "/var/lib/zyt/threat-intel");
  std::filesystem::create_directories(root + "/var/lib/suricata/rules");
  setenv("ZYT_ROOT", root.c_str(), 1);

  const ThreatAllowlist allowed = splitAllowlist(defaultThreatAllowlist());
  std::printf("%zu lines per feed, default allowlist (%zu domains, %zu addresses)\n\n", lines,
              allowed.domains.size(), allowed.addresses.size());
  std::printf("%-15s %10s %10s %10s %12s %12s %10s   (%d runs: min / median)\n", "format",
              "parse s", "filter s", "output s", "total s", "cpu s", "peak MB", repeats);
  // Peak: the largest of the runs.

  std::map<std::string, double> medianTotal;
  for (const std::string format :
       {"hostfile", "unbound-direct", "spamhaus-drop", "plain-urls", "plain-domains"}) {
    if (!only.empty() && format != only) continue;
    std::string b = body(format, lines);
    Figures fig;
    for (int rep = 0; rep < repeats; ++rep) {
      // Memory freed by the run before goes back first, or its reuse would
      // hide this run's growth.
      malloc_trim(0);
      bench::resetPeakRSS();
      const long base = bench::vmKiB("VmRSS");
      const double cpu0 = cpuSeconds();
      const auto t0 = Clock::now();
      ParsedFeed parsed;
      (void)parseFeedBody(format, b, parsed);
      const double parse = secondsSince(t0);
      const auto t1 = Clock::now();
      ThreatSets sets;
      (void)addFeedEntries(parsed, allowed, sets);
      parsed = {};
      const double filter = secondsSince(t1);
      const auto t2 = Clock::now();
      if (!sets.domains.empty() && format != "plain-urls") {
        (void)writeFile(sysPath(kThreatDomainsFile), unboundThreatText(sets.domains), 0644);
      }
      if (!sets.addresses.empty()) {
        (void)writeFile(sysPath(kThreatNftScratch), nftThreatText(mergeCIDRs(sets.addresses)),
                        0644);
      }
      if (!sets.urls.empty()) (void)writeURLFile(sets.urls);
      const double output = secondsSince(t2);
      fig.cpu.push_back(cpuSeconds() - cpu0);
      fig.parse.push_back(parse);
      fig.filter.push_back(filter);
      fig.output.push_back(output);
      fig.total.push_back(parse + filter + output);
      fig.peakMB.push_back(static_cast<double>(bench::vmKiB("VmHWM") - base) / 1024.0);
    }
    if (repeats == 1) {
      std::printf("%-15s %10.3f %10.3f %10.3f %12.3f %12.3f %10.1f\n", format.c_str(),
                  fig.parse[0], fig.filter[0], fig.output[0], fig.total[0], fig.cpu[0],
                  fig.peakMB[0]);
    } else {
      std::printf("%-15s %4.2f/%-5.2f %4.2f/%-5.2f %4.2f/%-5.2f %6.3f/%-5.3f %6.3f/%-5.3f %10.1f\n",
                  format.c_str(), minOf(fig.parse), medianOf(fig.parse), minOf(fig.filter),
                  medianOf(fig.filter), minOf(fig.output), medianOf(fig.output), minOf(fig.total),
                  medianOf(fig.total), minOf(fig.cpu), medianOf(fig.cpu),
                  *std::max_element(fig.peakMB.begin(), fig.peakMB.end()));
    }
    medianTotal[format] = medianOf(fig.total);
    if (format == "hostfile") {
      // Keep this include for the checker below.
      std::filesystem::copy_file(sysPath(kThreatDomainsFile), root + "/hosts.conf",
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
  if (!tools || !only.empty()) {
    std::filesystem::remove_all(root);
    return 0;
  }

  // The real tools on the same outputs.
  const std::string mainConf = root + "/unbound.conf";
  (void)writeFile(mainConf,
                  "server:\n    chroot: \"\"\n    username: \"\"\n    directory: \"" + root +
                      "\"\ninclude: \"" + root + "/hosts.conf\"\n",
                  0644);
  auto t = Clock::now();
  const RunResult check = run({"unbound-checkconf", mainConf});
  const double checkS = secondsSince(t);
  t = Clock::now();
  const RunResult load = run({"nft", "-f", sysPath(kThreatNftScratch)});
  const double loadS = secondsSince(t);
  std::printf("\nunbound-checkconf of the host-file include: %.3f s (%s)\n", checkS,
              check.error ? check.out.c_str() : "no errors");
  std::printf("nft -f of the merged set: %.3f s (%s)\n", loadS,
              load.error ? load.out.c_str() : "loaded");
  std::printf("ratios: host file to include / unbound-checkconf %.3f, "
              "drop list to script / nft -f %.3f\n",
              medianTotal["hostfile"] / checkS, medianTotal["spamhaus-drop"] / loadS);

  // SNI regeneration: 1,000,000 names in the include, 100,000 URLs.
  {
    StringSet names;
    for (size_t i = 0; i < lines; ++i) names.insert(name(i));
    (void)writeFile(sysPath(kThreatDomainsFile), unboundThreatText(names), 0644);
    StringSet urls;
    for (size_t i = 0; i < lines / 10; ++i) urls.insert("https://u" + name(i) + "/x");
    (void)writeURLFile(urls);
  }
  SniJa3Config sni;
  sni.enabled = true;
  sni.ja3 = json::Slice<JA3Entry>(defaultJA3List());
  malloc_trim(0);
  bench::resetPeakRSS();
  const long base = bench::vmKiB("VmRSS");
  t = Clock::now();
  const SniRules rules = buildSniRules(sni, defaultThreatAllowlist());
  (void)writeFile(sysPath(kSniRulesFile), rules.text, 0644);
  const double sniS = secondsSince(t);
  std::printf("\nSNI regeneration (%zu names + %zu URLs): %.3f s, %lld SNI rules, peak %.1f MB\n",
              lines, lines / 10, sniS, static_cast<long long>(rules.sni),
              static_cast<double>(bench::vmKiB("VmHWM") - base) / 1024.0);

  std::filesystem::remove_all(root);
  return 0;
}
