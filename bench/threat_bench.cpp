// The threat-intelligence bars: a 1,000,000-line feed of each format, read
// from a file through a mapping as a download is, parsed and filtered through
// the default allowlist straight into the sets and written out as its output
// (the resolver include; the merged set and its script; the URL file), each
// timed with its peak memory growth, beside `LC_ALL=C sort -u` of the same
// file as a whole process. Then the real `nft -f` of the million-element set
// and `unbound-checkconf` of the include, as ratios, and the SNI rule
// regeneration from a 1,000,000-name include and 100,000 URLs.
//
// Usage: threat_bench [LINES (1000000)] [--repeat N (1)] [--no-tools] [--only FORMAT]
//                     [--out DIR]
// Each format's steps print their min and median over the runs; --no-tools
// (or --only one format) leaves out the real tools and the SNI step, for
// quick comparisons. --out adds awkward lines to every feed and keeps each
// format's outputs in DIR (the include's time line blanked), to compare
// outputs across changes.
// The program moves into a network namespace of its own before it loads
// anything; its files live in a temporary root.
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

#include <fmt/core.h>

#include "model/config_store.h"
#include "inspection/sni_ja3.h"
#include "inspection/threat_feeds.h"
#include "inspection/threat_outputs.h"
#include "peak_rss.h"
#include "platform/files.h"
#include "platform/mapped_file.h"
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
  std::vector<double> parse, output, total, cpu, peakMB;
};

// The first three fields of /proc/loadavg.
std::string loadAverage() {
  std::string text;
  (void)readFile("/proc/loadavg", text);
  size_t end = 0;
  for (int field = 0; field < 3 && end != std::string::npos; ++field) {
    end = text.find(' ', end + (field > 0));
  }
  return text.substr(0, end);
}

struct ProcessFigures {
  double seconds = 0;
  double peakMiB = 0;
};

// A whole process from its start to its exit, with its own peak memory.
ProcessFigures timeProcess(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto t = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("LC_ALL", "C", 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  (void)::wait4(pid, &status, 0, &usage);
  return {secondsSince(t), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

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

// Lines every format meets when outputs are kept for comparison: case,
// repeats, comments, blanks, carriage returns, allowlisted and invalid names.
constexpr const char* kAwkwardLines =
    "# comment\r\n\n  \t\n0.0.0.0 Mixed.Case.Example.\r\n0.0.0.0 mixed.case.example\n"
    "0.0.0.0 cdn.github.com\n0.0.0.0 bad name.example x\n127.0.0.1 localhost\n"
    "local-zone: \"Zone.Example.\" always_nxdomain\nlocal-zone: \"zone.example\" static\n"
    "local-zone: \"a\\\"b.example\" static\nlocal-zone: \"\" x\n"
    "172.16.0.0/12 ; SBL1\n172.16.0.7/32 ; inside\n192.168.0.0/24 ; allowed\n"
    "2001:db8::/32 ; v6\n300.1.1.1/8 ; bad\n198.51.100.9/24 ; host bits\n"
    "http://Evil.Example:8080/Path\nhttps://evil.example./x\nHTTP://caps.example/\n"
    "http://www.paypal.com/login\nhttp://a.example/x\x01y\nhttp://a.example/x\n"
    "Plain.Example.\nplain.example\nwww.microsoft.com\nexample\n";

// Copies the outputs of the last run of a format into `dir`, the
// generated-time line of the include blanked.
void keepOutputs(const std::string& dir, const std::string& format) {
  std::filesystem::create_directories(dir);
  const std::pair<const char*, const char*> files[] = {
      {kThreatDomainsFile, ".conf"}, {kThreatNftScratch, ".nft"}, {kThreatURLFile, ".urls"}};
  for (const auto& [path, suffix] : files) {
    std::string text;
    if (readFile(sysPath(path), text)) continue;
    if (const size_t at = text.find("# Generated: "); at != std::string::npos) {
      text.replace(at, text.find('\n', at) - at, "# Generated:");
    }
    (void)writeFile(dir + "/" + format + suffix, text, 0644);
    (void)removeFile(sysPath(path));
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t lines = 1000000;
  int repeats = 1;
  bool tools = true;
  std::string only;
  std::string outDir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
      outDir = argv[++i];
      continue;
    }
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
  std::printf("%zu lines per feed, default allowlist (%zu domains, %zu addresses); load %s\n",
              lines, allowed.domains.size(), allowed.addresses.size(), loadAverage().c_str());
  std::printf("Each feed is read from a file through a mapping, as a download is. Beside it:\n"
              "LC_ALL=C sort -u of the same file, a whole process. %d runs: min / median;\n"
              "peak: the largest growth of the process's resident memory (sort: its own peak).\n\n",
              repeats);
  std::printf("%-15s %11s %11s %13s %13s %9s  %13s %9s %7s\n", "format", "parse+filter",
              "output s", "total s", "cpu s", "peak MiB", "sort -u s", "peak MiB", "ratio");

  std::map<std::string, double> medianTotal;
  for (const std::string format :
       {"hostfile", "unbound-direct", "spamhaus-drop", "plain-urls", "plain-domains"}) {
    if (!only.empty() && format != only) continue;
    const std::string feedFile = root + "/feed.txt";
    {
      std::string b = body(format, lines);
      if (!outDir.empty()) b += kAwkwardLines;
      (void)writeFile(feedFile, b, 0644);
    }
    Figures fig;
    std::vector<double> sortS, sortMiB;
    for (int rep = 0; rep < repeats; ++rep) {
      const ProcessFigures sorted = timeProcess({"sort", "-u", feedFile, "-o", root + "/sorted"});
      sortS.push_back(sorted.seconds);
      sortMiB.push_back(sorted.peakMiB);
      // Memory freed by the run before goes back first, or its reuse would
      // hide this run's growth.
      malloc_trim(0);
      bench::resetPeakRSS();
      const long base = bench::vmKiB("VmRSS");
      const double cpu0 = cpuSeconds();
      const auto t0 = Clock::now();
      ThreatSets sets;
      {
        MappedFile feed;
        (void)MappedFile::open(feedFile, feed);
        FeedFilter filter(allowed, sets);
        (void)parseFeedBody(format, feed.view(), filter);
      }
      const double parse = secondsSince(t0);
      const auto t1 = Clock::now();
      if (!sets.domains.empty() && format != "plain-urls") {
        (void)writeFile(
            sysPath(kThreatDomainsFile),
            [&](FileSink& out) { unboundThreatText(sets.domains, out); }, 0644);
      }
      if (!sets.addresses.empty()) {
        const std::vector<IPv4Net> nets = mergeNets(sets.addresses);
        (void)writeFile(
            sysPath(kThreatNftScratch), [&](FileSink& out) { nftThreatText(nets, out); }, 0644);
      }
      if (!sets.urls.empty()) (void)writeURLFile(sets.urls);
      const double output = secondsSince(t1);
      fig.cpu.push_back(cpuSeconds() - cpu0);
      fig.parse.push_back(parse);
      fig.output.push_back(output);
      fig.total.push_back(parse + output);
      fig.peakMB.push_back(static_cast<double>(bench::vmKiB("VmHWM") - base) / 1024.0);
    }
    std::printf("%-15s %5.3f/%-5.3f %5.3f/%-5.3f %6.3f/%-6.3f %6.3f/%-6.3f %9.1f  %6.3f/%-6.3f %9.1f %7.2f\n",
                format.c_str(), minOf(fig.parse), medianOf(fig.parse), minOf(fig.output),
                medianOf(fig.output), minOf(fig.total), medianOf(fig.total), minOf(fig.cpu),
                medianOf(fig.cpu), *std::max_element(fig.peakMB.begin(), fig.peakMB.end()),
                minOf(sortS), medianOf(sortS), *std::max_element(sortMiB.begin(), sortMiB.end()),
                medianOf(fig.total) / medianOf(sortS));
    medianTotal[format] = medianOf(fig.total);
    if (format == "hostfile") {
      // Keep this include for the checker below.
      std::filesystem::copy_file(sysPath(kThreatDomainsFile), root + "/hosts.conf",
                                 std::filesystem::copy_options::overwrite_existing);
    }
    if (!outDir.empty()) keepOutputs(outDir, format);
  }
  std::printf("load at the end %s\n", loadAverage().c_str());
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
    (void)writeFile(
        sysPath(kThreatDomainsFile), [&](FileSink& out) { unboundThreatText(names, out); }, 0644);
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
