// The rendering bar: the whole compiler on a policy of 10,000 rules over 200
// aliases of 1,000 entries, timed against the real `nft -c -f` checking the
// script it wrote, with the peak memory of the render; then the render's
// growth with the rule count over the same objects.
//
// Usage: render_bench [RENDER_RUNS (5)] [NFT_RUNS (1)] [CURVE (1000,10000,50000)];
// NFT_RUNS 0 times the render alone (to compare two builds of the compiler),
// CURVE lists the rule counts of the growth curve ("" for none).
// ZYT_BENCH_SCRIPT_OUT=FILE keeps the rendered script, and the curve's as
// FILE.<rules>. The program moves into a network namespace of its own, where
// it makes the appliance's interfaces, before it runs ip or nft.
//
// render_bench --first [SAMPLES (5)] [WARM (5)] [NFT_RUNS (1)] times instead
// the first render of a fresh process, one process per sample, which reads
// the policy from its config.json as the service does, beside the warm
// renders after it in the same process and `nft -c -f` of the script, all
// in CPU time (bar: the first at most 1.5 times a warm one).
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "model/config_store.h"
#include "firewall/compiler/iface_resolver.h"
#include "firewall/compiler/render_report.h"
#include "firewall/compiler/render_ruleset.h"
#include "platform/files.h"
#include "platform/process.h"
#include "big_policy.h"
#include "fresh_process.h"
#include "peak_rss.h"

namespace {

using namespace zyt;
using bench::bigPolicy;
using bench::resetPeakRSS;
using bench::vmKiB;
using firewall::FirewallConfigV2;
using Clock = std::chrono::steady_clock;

using bench::cpuSeconds;  // on a shared machine it varies less than the clock
using bench::median;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Lines, and the user-rule lines among them (each carries its rule's id).
std::pair<int, int> countLines(std::string_view s) {
  int all = 0;
  int rules = 0;
  for (size_t at = 0; at < s.size();) {
    const size_t end = std::min(s.find('\n', at), s.size());
    ++all;
    if (s.substr(at, end - at).find("comment \"rule_") != std::string_view::npos) ++rules;
    at = end + 1;
  }
  return {all, rules};
}

// Wall and CPU seconds of each render, and the last script.
struct Renders {
  std::string script;
  std::vector<double> wall;
  std::vector<double> cpu;
};

// `before` and `after` run around the first render, untimed.
Renders timeRenders(const firewall::IfaceResolver& resolver, const FirewallConfigV2& cfg,
                    int runs, const std::function<void()>& before = [] {},
                    const std::function<void()>& after = [] {}) {
  Renders out;
  for (int i = 0; i < runs; ++i) {
    FirewallConfigV2 copy = cfg;  // the render takes its own copy; not timed
    if (i == 0) before();
    const double c0 = cpuSeconds();
    const auto t0 = Clock::now();
    out.script = firewall::renderFirewallNftV2(resolver, std::move(copy));
    out.wall.push_back(seconds(Clock::now() - t0));
    out.cpu.push_back(cpuSeconds() - c0);
    if (i == 0) after();
  }
  return out;
}

std::vector<int> ruleCounts(std::string_view list) {
  std::vector<int> out;
  for (size_t at = 0; at < list.size();) {
    const size_t end = std::min(list.find(',', at), list.size());
    if (const int n = std::atoi(std::string(list.substr(at, end - at)).c_str()); n > 0) {
      out.push_back(n);
    }
    at = end + 1;
  }
  return out;
}

int die(const std::string& why) {
  std::fprintf(stderr, "render_bench: %s\n", why.c_str());
  return 1;
}

// One sample of --first, in the namespace and root its parent made.
int oneFreshProcess(int warm) {
  const firewall::LiveIfaceResolver resolver;
  FirewallConfigV2 stored;
  FirewallConfigV2 copy;
  return bench::runFreshChild(
      warm, [&] { stored = firewall::readFirewallConfigV2(); },
      [&] {
        if (firewall::renderFirewallNftV2(resolver, std::move(copy)).empty()) std::abort();
      },
      [&] { copy = stored; });
}

// --first: the policy goes into the root's config.json, and each sample is
// a fresh process that reads it.
int firstRenders(int samples, int warm, int nftRuns, const std::string& root) {
  const FirewallConfigV2 cfg = bigPolicy();
  if (const Error err = writeFile(root + "/etc/zyt/config.json", bench::configDocument(cfg), 0600)) {
    return die(err.message());
  }
  std::string why;
  const std::vector<bench::FreshSample> got =
      bench::runFreshSamples(samples, {"--one", std::to_string(warm)}, why);
  if (got.empty()) return die(why);
  const bool ok = bench::reportFreshSamples("render of 10,000 rules", got, 0);

  const std::string script =
      nftRuns > 0 ? firewall::renderFirewallNftV2(firewall::LiveIfaceResolver(), cfg) : "";
  std::vector<double> nftCpu;
  for (int i = 0; i < nftRuns; ++i) {
    RunOptions o = RunOptions::noDeadline();
    o.argv = {"nft", "-c", "-f", "-"};
    o.stdinData = script;
    const double c0 = bench::childrenCpuSeconds();
    const RunResult r = runProcess(o);
    nftCpu.push_back(bench::childrenCpuSeconds() - c0);
    if (r.error) return die("nft -c refused the rendered script: " + r.err.substr(0, 4000));
  }
  if (!nftCpu.empty()) {
    std::vector<double> first, warmCpu;
    for (const bench::FreshSample& s : got) {
      first.push_back(s.firstCpu);
      warmCpu.push_back(s.warmCpu);
    }
    const double nft = median(nftCpu);
    std::printf("nft -c -f: CPU median %.3f s over %d runs; first render %.4f of it, warm %.4f\n",
                nft, nftRuns, median(first) / nft, median(warmCpu) / nft);
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--one") == 0) return oneFreshProcess(std::atoi(argv[2]));
  const bool first = argc > 1 && std::strcmp(argv[1], "--first") == 0;
  if (first) {
    --argc;
    ++argv;
  }
  const int renderRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int nftRuns = argc > 2 ? std::max(0, std::atoi(argv[2])) : 1;
  const std::vector<int> curve = ruleCounts(argc > 3 ? argv[3] : "1000,10000,50000");
  const char* scriptOut = std::getenv("ZYT_BENCH_SCRIPT_OUT");

  if (::unshare(CLONE_NEWNET) != 0) {
    return die(std::string("no private network namespace: ") + std::strerror(errno));
  }
  // Addresses for "this firewall" and the interface endpoints.
  if (Error err = bench::makeApplianceLinks()) return die(err.message());
  // The render reads the interface file and the configuration under ZYT_ROOT:
  // a tree of our own with WAN, LAN and DMZ interfaces.
  char rootTemplate[] = "/tmp/zyt-render-bench.XXXXXX";
  if (!::mkdtemp(rootTemplate)) return die("no temporary directory");
  const std::string root = rootTemplate;
  std::filesystem::create_directories(root + "/etc/zyt");
  std::ofstream(root + "/etc/zyt/interfaces.conf")
      << "WAN_IF=eth0\nLAN_IF=eth1\nDMZ_IF=eth2\nLAN_NETWORK=192.168.1.0/24\n";
  ::setenv("ZYT_ROOT", root.c_str(), 1);
  struct RemoveRoot {
    std::string dir;
    ~RemoveRoot() { std::filesystem::remove_all(dir); }
  } removeRoot{root};
  if (first) {
    return firstRenders(renderRuns, argc > 2 ? std::max(1, std::atoi(argv[2])) : 5,
                        argc > 3 ? std::max(0, std::atoi(argv[3])) : 1, root);
  }

  const auto genStart = Clock::now();
  const FirewallConfigV2 cfg = bigPolicy();
  size_t aliasEntries = 0;
  for (const objects::Alias& a : cfg.aliases) aliasEntries += a.entries.size();
  std::printf("policy: %zu rules, %zu aliases (%zu entries), generated in %.2f s\n",
              cfg.rules.size(), cfg.aliases.size(), aliasEntries,
              seconds(Clock::now() - genStart));

  const firewall::LiveIfaceResolver resolver;
  long rssBefore = 0;
  long rssPeak = 0;
  bool peakReset = false;
  const Renders main = timeRenders(
      resolver, cfg, renderRuns,
      [&] {
        peakReset = resetPeakRSS();
        rssBefore = vmKiB("VmRSS");
      },
      [&] { rssPeak = vmKiB("VmHWM"); });
  if (!peakReset) return die("cannot reset the peak RSS (/proc/self/clear_refs)");
  const std::string& script = main.script;
  const std::vector<double>& renderSecs = main.wall;
  const auto report = firewall::renderReportSnapshot().last;
  const size_t refused = report.size();
  std::map<std::string, int> refusedBy;
  std::map<std::string, std::string> sampleReason;
  for (const auto& [id, rec] : report) {
    ++refusedBy[rec.field];
    sampleReason.try_emplace(rec.field, id + ": " + rec.reason);
  }
  const auto [lines, ruleLines] = countLines(script);
  std::printf("script: %.1f MiB, %d lines, %d of them user-rule lines; %zu rules absent\n",
              static_cast<double>(script.size()) / (1 << 20), lines, ruleLines, refused);
  for (const auto& [field, n] : refusedBy) {
    std::printf("  absent for %s: %d (e.g. %s)\n", field.empty() ? "(none)" : field.c_str(), n,
                sampleReason[field].c_str());
  }

  if (scriptOut && *scriptOut) {
    if (const Error err = writeFile(scriptOut, script, 0644)) return die(err.message());
  }

  std::vector<double> nftSecs;
  for (int i = 0; i < nftRuns; ++i) {
    RunOptions o;
    o.argv = {"nft", "-c", "-f", "-"};
    o.stdinData = script;
    o.timeout = std::chrono::minutes(10);
    const auto t0 = Clock::now();
    const RunResult r = runProcess(o);
    nftSecs.push_back(seconds(Clock::now() - t0));
    if (r.error) {
      return die("nft -c refused the rendered script (" + r.error.message() +
                 "); the figures mean nothing:\n" + r.err.substr(0, 4000));
    }
  }

  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const double render = median(renderSecs);
  std::printf("render: median %.3f s, best %.3f s over %d runs\n", render,
              *std::min_element(renderSecs.begin(), renderSecs.end()), renderRuns);
  std::printf("render memory: %ld MiB resident before, peak %ld MiB during (+%ld MiB); "
              "process ru_maxrss %ld MiB\n",
              rssBefore / 1024, rssPeak / 1024, (rssPeak - rssBefore) / 1024, ru.ru_maxrss / 1024);
  if (!nftSecs.empty()) {
    const double nft = median(nftSecs);
    std::printf("nft -c -f: median %.3f s, best %.3f s over %d runs\n", nft,
                *std::min_element(nftSecs.begin(), nftSecs.end()), nftRuns);
    std::printf("ratio render/nft: %.3f (bar: at most 0.020) %s\n", render / nft,
                render / nft <= 0.02 ? "PASS" : "FAIL");
  }

  // Growth: the same objects under more or fewer rules, one warm-up render
  // each, then RENDER_RUNS rounds that render every size in turn, so a burst
  // of load on the machine lands on all sizes alike instead of on one.
  std::vector<FirewallConfigV2> sized;
  std::vector<Renders> timed(curve.size());
  for (const int rules : curve) {
    sized.push_back(bigPolicy(rules));
    timeRenders(resolver, sized.back(), 1);
  }
  for (int round = 0; round < renderRuns; ++round) {
    for (size_t i = 0; i < curve.size(); ++i) {
      Renders one = timeRenders(resolver, sized[i], 1);
      timed[i].cpu.push_back(one.cpu.front());
      timed[i].wall.push_back(one.wall.front());
      timed[i].script = std::move(one.script);
    }
  }
  std::map<int, double> cpuAt;
  for (size_t i = 0; i < curve.size(); ++i) {
    const int rules = curve[i];
    const Renders& r = timed[i];
    cpuAt[rules] = median(r.cpu);
    const auto prev = cpuAt.find(rules);
    std::printf("curve: %6d rules: CPU median %.3f s, wall median %.3f s, %.1f MiB script",
                rules, cpuAt[rules], median(r.wall),
                static_cast<double>(r.script.size()) / (1 << 20));
    if (prev != cpuAt.begin()) {
      const auto [fewer, cpu] = *std::prev(prev);
      std::printf("; %.1f µs per rule over %d", (cpuAt[rules] - cpu) * 1e6 / (rules - fewer),
                  fewer);
    }
    std::printf("\n");
    if (scriptOut && *scriptOut) {
      const std::string file = fmt::format("{}.{}", scriptOut, rules);
      if (const Error err = writeFile(file, r.script, 0644)) return die(err.message());
    }
  }
  if (cpuAt.contains(10'000) && cpuAt.contains(50'000)) {
    const double ratio = cpuAt[50'000] / cpuAt[10'000];
    std::printf("ratio 50,000/10,000 rules: %.2f (bar: at most 5.5) %s\n", ratio,
                ratio <= 5.5 ? "PASS" : "FAIL");
  }
  return 0;
}
