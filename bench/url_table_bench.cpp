// The URL-table bar: a list of 1,000,000 IPv4 and IPv6 lines served from
// loopback is downloaded and parsed (fetchURLTable, with its 8 MiB cap),
// reduced per family as the set rendering reduces it, the policy naming it is
// rendered, and the real `nft -f` loads the result; each step is timed, with
// the peak memory growth of download, parse and reduce. The same list is also
// parsed and reduced whole, without the cap, to show what a million lines cost.
//
// Usage: url_table_bench [LINES (1000000)]
// The program moves into a network namespace of its own before it serves,
// renders or loads anything.
#include <sched.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "firewall/compiler/alias_sets.h"
#include "firewall/compiler/iface_resolver.h"
#include "model/firewall_v2.h"
#include "objects/url_tables.h"
#include "firewall/compiler/render_ruleset.h"
#include "platform/cidr.h"
#include "platform/files.h"
#include "platform/process.h"
#include "peak_rss.h"

namespace {

using namespace zyt;
using bench::resetPeakRSS;
using bench::vmKiB;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Four lines in five IPv4 (hosts and networks), one IPv6; a comment now and then.
std::string makeList(size_t lines) {
  std::mt19937 gen(20261215);
  std::string out;
  out.reserve(lines * 16);
  for (size_t i = 0; i < lines; ++i) {
    const uint32_t r = gen();
    const uint32_t kind = r % 100;
    if (kind < 1) {
      out += "# section\n";
    } else if (kind < 65) {
      const uint32_t a = 1 + gen() % 223, b = gen() % 256, c = gen() % 256, d = gen() % 256;
      out += fmt::format("{}.{}.{}.{}\n", a, b, c, d);
    } else if (kind < 80) {
      const uint32_t a = 1 + gen() % 223, b = gen() % 256, c = gen() % 256;
      out += fmt::format("{}.{}.{}.0/24 ; ref\n", a, b, c);
    } else {
      const uint32_t a = gen() % 65536, b = gen() % 65536;
      out += fmt::format("2001:db8:{:x}:{:x}::/64\n", a, b);
    }
  }
  return out;
}

struct Reduced {
  size_t v4 = 0;
  size_t v6 = 0;
};

Reduced reduce(const std::vector<std::string>& tokens) {
  const firewall::AddrFamilies fam = firewall::splitAddrEntries(tokens);
  return {dedupeOverlapCIDRs(fam.v4).size(), dedupeOverlapCIDRs(fam.v6).size()};
}

int die(const std::string& why) {
  std::fprintf(stderr, "url_table_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t lines = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1'000'000;
  if (::unshare(CLONE_NEWNET) != 0) {
    return die(std::string("no private network namespace: ") + std::strerror(errno));
  }
  RunOptions up;
  up.argv = {"ip", "link", "set", "lo", "up"};
  if (const RunResult r = runProcess(up); r.error) return die("lo: " + r.error.message());

  char rootTemplate[] = "/tmp/zyt-url-table-bench.XXXXXX";
  if (!::mkdtemp(rootTemplate)) return die("no temporary directory");
  const std::string root = rootTemplate;
  ::setenv("ZYT_ROOT", root.c_str(), 1);
  struct RemoveRoot {
    std::string dir;
    ~RemoveRoot() { std::filesystem::remove_all(dir); }
  } removeRoot{root};

  const std::string body = makeList(lines);
  std::printf("list: %zu lines, %.1f MiB (the download keeps the first %.1f MiB)\n", lines,
              static_cast<double>(body.size()) / (1 << 20),
              static_cast<double>(objects::kURLTableMaxBytes) / (1 << 20));

  httplib::Server server;
  server.Get("/list", [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&server] { server.listen_after_bind(); });
  for (int i = 0; i < 400 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/list";

  // Download + parse + reduce, as creation and refresh do them.
  if (!resetPeakRSS()) return die("cannot reset the peak RSS (/proc/self/clear_refs)");
  const long rssBefore = vmKiB("VmRSS");
  const auto t0 = Clock::now();
  std::vector<std::string> tokens;
  if (const Error err = objects::fetchURLTable(url, "bench", tokens)) return die(err.message());
  const auto t1 = Clock::now();
  const Reduced red = reduce(tokens);
  const auto t2 = Clock::now();
  const long rssPeak = vmKiB("VmHWM");
  server.stop();
  serving.join();
  const double fetchParse = seconds(t1 - t0);
  const double reduceSecs = seconds(t2 - t1);
  std::printf("download + parse: %.3f s, %zu addresses\n", fetchParse, tokens.size());
  std::printf("reduce: %.3f s, %zu IPv4 and %zu IPv6 blocks\n", reduceSecs, red.v4, red.v6);
  const double total = fetchParse + reduceSecs;
  const long growth = (rssPeak - rssBefore) / 1024;
  std::printf("download + parse + reduce: %.3f s (bar: below 1 s) %s\n", total,
              total < 1.0 ? "PASS" : "FAIL");
  std::printf("peak RSS growth: %ld MiB (bar: below 300 MB) %s\n", growth,
              growth * 1048576L < 300'000'000L ? "PASS" : "FAIL");

  // The same list whole, beyond the cap: what a million lines cost to parse.
  {
    const auto p0 = Clock::now();
    std::vector<std::string> all;
    std::string token;
    std::string_view rest(body);
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      if (objects::parseURLTableLine(rest.substr(0, nl), token)) all.push_back(token);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    const auto p1 = Clock::now();
    const Reduced whole = reduce(all);
    const auto p2 = Clock::now();
    std::printf("uncapped: parse %.3f s (%zu addresses), reduce %.3f s (%zu + %zu blocks)\n",
                seconds(p1 - p0), all.size(), seconds(p2 - p1), whole.v4, whole.v6);
  }

  // The policy that names it: one rule blocking the list as a source.
  firewall::FirewallConfigV2 cfg;
  cfg.version = 2;
  objects::Alias alias;
  alias.id = "alias_bench";
  alias.name = "bench";
  alias.type = "url_table";
  alias.entries.push_back(url);
  alias.entries.insert(alias.entries.end(), tokens.begin(), tokens.end());
  cfg.aliases.push_back(std::move(alias));
  firewall::FirewallRuleV2 rule;
  rule.id = "rule_bench";
  rule.enabled = true;
  rule.position = 1;
  rule.action = "block";
  rule.quick = true;
  rule.direction = "in";
  rule.source.kind = "alias";
  rule.source.name = "bench";
  rule.destination.kind = "any";
  cfg.rules.push_back(std::move(rule));
  cfg.default_policy = {{"input", "accept"}, {"forward", "accept"}, {"output", "accept"}};

  const firewall::LiveIfaceResolver resolver;
  const auto r0 = Clock::now();
  const std::string script = firewall::renderFirewallNftV2(resolver, cfg);
  const double renderSecs = seconds(Clock::now() - r0);
  std::printf("render: %.3f s, script %.1f MiB\n", renderSecs,
              static_cast<double>(script.size()) / (1 << 20));

  const std::string scriptPath = root + "/bench.nft";
  if (const Error err = writeFile(scriptPath, script, 0644)) return die(err.message());
  RunOptions load;
  load.argv = {"nft", "-f", scriptPath};
  load.combinedOutput = true;
  load.timeout = std::chrono::minutes(10);
  const auto n0 = Clock::now();
  const RunResult loaded = runProcess(load);
  const double nftSecs = seconds(Clock::now() - n0);
  if (loaded.error) return die("nft -f refused the script: " + loaded.error.message() + ": " +
                               loaded.out.substr(0, 2000));
  std::printf("nft -f load: %.3f s\n", nftSecs);
  std::printf("render / nft: %.3f\n", renderSecs / nftSecs);
  return 0;
}
