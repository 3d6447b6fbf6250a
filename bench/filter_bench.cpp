// The DNS-filter bars: a PUT of 1,000,000 list items through the route
// (decode, clean, host-name check, de-duplication, write) with its time and
// peak memory growth, beside `sort -u` of the same items; and the category
// counts over seven 1,000,000-line list files, beside `wc -l` of them.
//
// Usage: filter_bench [ITEMS (1000000)]
// Works in a temporary root of its own.
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/core.h>

#include "core/router.h"
#include "core/sessions.h"
#include "inspection/api/dns_filter_api.h"
#include "inspection/url_categories.h"
#include "peak_rss.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

using namespace zyt;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Host names with a share of repeats, upper case and junk, as pasted lists are.
std::vector<std::string> makeItems(size_t n) {
  std::mt19937 gen(20261215);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t r = gen() % 100;
    if (r < 5) {
      out.push_back("bad_name" + std::to_string(i));
    } else if (r < 15 && !out.empty()) {
      out.push_back(out[gen() % out.size()]);
    } else {
      // Drawn one at a time: arguments have no order of evaluation.
      const uint32_t host = gen() % 5000000, domain = gen() % 100;
      out.push_back(fmt::format("{}Host{}.example{}.com", r < 30 ? " " : "", host, domain));
    }
  }
  return out;
}

double runTimed(const std::string& cmd) {
  const auto t0 = Clock::now();
  RunOptions o;
  o.argv = {"sh", "-c", cmd};
  o.timeout = std::chrono::minutes(5);
  const RunResult r = runProcess(o);
  if (r.error) std::fprintf(stderr, "%s: %s\n", cmd.c_str(), r.error.message().c_str());
  return seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  char tmpl[] = "/tmp/filter-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  setenv("ZYT_ROOT", root.c_str(), 1);

  const auto items = makeItems(n);
  std::string body = R"({"kind":"dns","items":[)";
  std::string plain;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) body += ",";
    body += "\"" + items[i] + "\"";
    plain += items[i] + "\n";
  }
  body += "]}";
  (void)writeFile(root + "/items.txt", plain, 0644);

  core::SessionStore sessions;
  core::Router router(sessions);
  router.add({"PUT", "/api/filter/lists", inspection::handleFilterListsPUT});
  httplib::Request req;
  req.method = "PUT";
  req.target = "/api/filter/lists";
  req.path = req.target;
  req.body = std::move(body);
  req.headers.emplace("Cookie",
                      std::string(core::kSessionCookie) + "=" + sessions.create("admin", "superadmin"));
  plain.clear();
  plain.shrink_to_fit();

  const long before = bench::vmKiB("VmRSS");
  bench::resetPeakRSS();
  httplib::Response res;
  const auto t0 = Clock::now();
  router.serve(req, res);
  const double put = seconds(Clock::now() - t0);
  const long peak = bench::vmKiB("VmHWM") - before;
  const double sortU = runTimed("LC_ALL=C sort -u " + root + "/items.txt > /dev/null");
  std::printf("PUT /api/filter/lists, %zu items (%.1f MB body): %.3f s, peak growth %.1f MB, %s",
              n, static_cast<double>(req.body.size()) / 1e6, put, peak / 1024.0, res.body.c_str());
  std::printf("sort -u of the same items: %.3f s\n", sortU);

  // Seven list files of n lines each, counted the way every GET counts them.
  std::string list;
  for (size_t i = 0; i < n; ++i) {
    list += i % 50 == 0 ? "# comment\n" : fmt::format("host{}.example.com\n", i);
  }
  (void)mkdirAll(root + "/var/cache/zyt/categories", 0755);
  std::string files;
  for (const auto& c : inspection::urlCategoryCatalog()) {
    const std::string path = root + "/var/cache/zyt/categories/" + c.id + ".txt";
    (void)writeFile(path, list, 0644);
    files += " " + path;
  }
  (void)runTimed("cat" + files + " > /dev/null");  // both from the page cache
  const auto t1 = Clock::now();
  const auto rows = inspection::loadCategoriesWithCounts();
  const double counts = seconds(Clock::now() - t1);
  const double wc = runTimed("wc -l" + files + " > /dev/null");
  std::printf("loadCategoriesWithCounts, 7 x %zu lines: %.3f s (first count %lld)\n", n, counts,
              static_cast<long long>(rows.front().domain_count));
  std::printf("wc -l of the same files: %.3f s\n", wc);
  std::filesystem::remove_all(root);
  return 0;
}
