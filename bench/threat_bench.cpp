// The threat-intelligence bars: a 1,000,000-line feed of each format, from
// memory, parsed, filtered through the default allowlist and turned into its
// output (the resolver include; the merged set and its script; the URL file),
// each timed with its peak memory growth; beside them the real `nft -f` of
// the million-element set and `unbound-checkconf` of the include, as ratios.
// Then the SNI rule regeneration from a 1,000,000-name include and 100,000
// URLs.
//
// Usage: threat_bench [LINES (1000000)]
// The program moves into a network namespace of its own before it loads
// anything; its files live in a temporary root.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "firewall/model/config_store.h"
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

RunResult run(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  o.combinedOutput = true;
  o.timeout = std::chrono::minutes(10);
  return runProcess(o);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t lines = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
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
  std::printf("%-15s %10s %10s %10s %12s %10s\n", "format", "parse s", "filter s", "output s",
              "total s", "peak MB");

  for (const std::string format :
       {"hostfile", "unbound-direct", "spamhaus-drop", "plain-urls", "plain-domains"}) {
    std::string b = body(format, lines);
    bench::resetPeakRSS();
    const long base = bench::vmKiB("VmRSS");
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
      (void)writeFile(sysPath(kThreatNftScratch), nftThreatText(mergeCIDRs(sets.addresses)), 0644);
    }
    if (!sets.urls.empty()) (void)writeURLFile(sets.urls);
    const double output = secondsSince(t2);
    const long peak = bench::vmKiB("VmHWM") - base;
    std::printf("%-15s %10.3f %10.3f %10.3f %12.3f %10.1f\n", format.c_str(), parse, filter, output,
                parse + filter + output, static_cast<double>(peak) / 1024.0);
    if (format == "hostfile") {
      // Keep this include for the checker below.
      std::filesystem::copy_file(sysPath(kThreatDomainsFile), root + "/hosts.conf",
                                 std::filesystem::copy_options::overwrite_existing);
    }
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
