#pragma once
// The first run of a step in a fresh process beside the warm runs after it:
// each sample is a new process of the bench itself, set up as the service
// sets itself up, that times the step once and then WARM times more. The
// CPU figures are the process's own, steady on a shared machine.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "peak_rss.h"
#include "platform/heap_release.h"
#include "platform/process.h"

namespace zyt::bench {

inline double cpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// User and system seconds of the children waited for so far.
inline double childrenCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One step timed in one process: CPU seconds and fresh resident memory
// (the peak over what the process held before), first and warm.
struct FreshSample {
  double firstCpu = 0;
  double warmCpu = 0;  // median of the warm runs
  long firstFreshKiB = 0;
  long warmFreshKiB = 0;  // of the last warm run
};

// In the child: `prepare` builds the step's input (untimed); the heap is
// then handed back as the service's request scope does, and `step` runs
// once and `warm` times more, each after `beforeEach` (untimed). Prints the
// sample as one line for the parent.
inline int runFreshChild(int warm, const std::function<void()>& prepare,
                         const std::function<void()>& step,
                         const std::function<void()>& beforeEach = [] {}) {
  // ZYT_BENCH_PLAIN_HEAP=1 keeps the allocator's own thresholds instead.
  if (const char* plain = std::getenv("ZYT_BENCH_PLAIN_HEAP"); !plain || *plain != '1') {
    heap::setUpForService();
  }
  prepare();
  heap::releaseFreed();
  FreshSample s;
  std::vector<double> warmCpu;
  for (int i = 0; i <= warm; ++i) {
    beforeEach();
    resetPeakRSS();
    const long before = vmKiB("VmRSS");
    const double c0 = cpuSeconds();
    step();
    const double cpu = cpuSeconds() - c0;
    const long fresh = vmKiB("VmHWM") - before;
    if (i == 0) {
      s.firstCpu = cpu;
      s.firstFreshKiB = fresh;
    } else {
      warmCpu.push_back(cpu);
      s.warmFreshKiB = fresh;
    }
  }
  s.warmCpu = median(warmCpu);
  std::printf("sample %.6f %.6f %ld %ld\n", s.firstCpu, s.warmCpu, s.firstFreshKiB,
              s.warmFreshKiB);
  return 0;
}

// In the parent: `samples` runs of this program with `childArgs`, each a
// fresh process; empty on a failed run, with `why` set.
inline std::vector<FreshSample> runFreshSamples(int samples,
                                                const std::vector<std::string>& childArgs,
                                                std::string& why) {
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    why = "cannot find this program (/proc/self/exe)";
    return {};
  }
  std::vector<FreshSample> out;
  for (int i = 0; i < samples; ++i) {
    RunOptions o = RunOptions::noDeadline();
    o.argv = {std::string(self, static_cast<size_t>(n))};
    o.argv.insert(o.argv.end(), childArgs.begin(), childArgs.end());
    const RunResult r = runProcess(o);
    FreshSample s;
    const size_t at = r.out.rfind("sample ");
    if (r.error || at == std::string::npos ||
        std::sscanf(r.out.c_str() + at, "sample %lf %lf %ld %ld", &s.firstCpu, &s.warmCpu,
                    &s.firstFreshKiB, &s.warmFreshKiB) != 4) {
      why = "a sample failed: " + (r.error ? r.error.message() : std::string("no figures")) +
            "\n" + r.err.substr(0, 2000);
      return {};
    }
    out.push_back(s);
  }
  return out;
}

// Medians of the samples, one line each, and the bars: the first at most
// 1.5 times a warm run, and at most `firstBar` seconds when it is above 0.
inline bool reportFreshSamples(const char* what, const std::vector<FreshSample>& samples,
                               double firstBar) {
  std::vector<double> first, warm, ratio, firstKiB, warmKiB;
  for (const FreshSample& s : samples) {
    std::printf("  %s sample: first %.3f s, warm %.3f s (%.2f x); fresh memory %ld / %ld KiB\n",
                what, s.firstCpu, s.warmCpu, s.firstCpu / s.warmCpu, s.firstFreshKiB,
                s.warmFreshKiB);
    first.push_back(s.firstCpu);
    warm.push_back(s.warmCpu);
    ratio.push_back(s.firstCpu / s.warmCpu);
    firstKiB.push_back(static_cast<double>(s.firstFreshKiB));
    warmKiB.push_back(static_cast<double>(s.warmFreshKiB));
  }
  const double r = median(ratio);
  const bool ok = r <= 1.5 && (firstBar <= 0 || median(first) <= firstBar);
  std::printf("%s, %zu fresh processes: first CPU median %.3f s, warm %.3f s, first/warm %.2f "
              "(bar: at most 1.5", what, samples.size(), median(first), median(warm), r);
  if (firstBar > 0) std::printf(", first at most %.2f s", firstBar);
  std::printf(") %s; fresh memory median %.1f MiB first, %.1f MiB warm\n", ok ? "PASS" : "FAIL",
              median(firstKiB) / 1024, median(warmKiB) / 1024);
  return ok;
}

}  // namespace zyt::bench
