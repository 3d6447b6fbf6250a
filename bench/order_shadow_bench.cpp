// Order-shadow analysis on large generated policies, beside the plain walk
// that compares every later rule with every earlier one. Prints one line per
// size with the CPU time of each (steady on a loaded machine, where wall
// time is not) and whether the two agree.
//
//   order_shadow_bench [sizes...]     (default: 5000 20000)
//   order_shadow_bench --first [SAMPLES (5)] [RULES (20000)] [WARM (5)]
//
// --first times the first analysis of a fresh process, one process per
// sample, beside the warm analyses after it in the same process (bars: the
// first at most 1.5 times a warm one, and 0.25 s over 20,000 rules).
#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "diagnostics/order_shadows.h"
#include "platform/json.h"
#include "fresh_process.h"

namespace {

using namespace zyt;
using firewall::Endpoint;
using firewall::FirewallConfigV2;
using firewall::FirewallRuleV2;

class BenchResolver : public firewall::IfaceResolver {
 public:
  std::vector<std::string> IfaceAddrs(std::string_view iface,
                                      std::string_view family) const override {
    if (family != "ip" || iface.size() < 4) return {};
    return {fmt::format("10.{}.0.1", iface.back() - '0')};
  }
  std::vector<std::string> IfaceNetworks(std::string_view iface,
                                         std::string_view family) const override {
    if (iface.size() < 4) return {};
    const int n = iface.back() - '0';
    if (family == "ip") return {fmt::format("10.{}.0.0/16", n)};
    return {fmt::format("fd00:{}::/64", n)};
  }
  std::vector<std::string> ThisFirewallAddrs(std::string_view family) const override {
    return family == "ip" ? std::vector<std::string>{"10.1.0.1", "10.2.0.1"}
                          : std::vector<std::string>{};
  }
};

Endpoint ep(std::string kind, std::string value = "", std::string iface = "",
            std::string name = "") {
  return Endpoint{std::move(kind), std::move(iface), std::move(value), std::move(name)};
}

FirewallConfigV2 generate(int rules, std::mt19937& rng) {
  FirewallConfigV2 cfg;
  const std::vector<std::pair<std::string, std::string>> zoneDefs = {
      {"lan", "trusted"},     {"wan", "untrusted"},   {"dmz", "dmz"},
      {"guest", "untrusted"}, {"servers", "trusted"}, {"vpn", "vpn"}};
  for (size_t i = 0; i < zoneDefs.size(); ++i) {
    objects::Zone z;
    z.name = zoneDefs[i].first;
    z.trust = zoneDefs[i].second;
    z.interfaces = std::vector<std::string>{fmt::format("eth{}", i)};
    cfg.zones.push_back(z);
  }
  auto byte = [&] { return static_cast<int>(rng() % 256); };
  // Drawn one at a time: arguments have no order of evaluation.
  auto host = [&] {
    const int a = byte() % 8, b = byte(), c = byte();
    return fmt::format("10.{}.{}.{}", a, b, c);
  };
  auto net24 = [&] {
    const int a = byte() % 8, b = byte();
    return fmt::format("10.{}.{}.0/24", a, b);
  };
  for (int a = 0; a < 12; ++a) {
    objects::Alias alias;
    alias.name = fmt::format("list{}", a);
    alias.type = a % 3 == 0 ? "host" : "network";
    std::vector<std::string> entries;
    for (int i = 0; i < 1000; ++i) {
      entries.push_back(a % 3 == 0 ? host() : net24());
    }
    alias.entries = entries;
    cfg.aliases.push_back(alias);
  }
  auto endpoint = [&]() {
    switch (rng() % 12) {
      case 0:
        return ep("any");
      case 1:
      case 2:
      case 3:
        return ep("host", host());
      case 4:
      case 5:
      case 6:
        return ep("network", net24());
      case 7:
        return ep("network", fmt::format("10.{}.0.0/16", byte() % 8));
      case 8:
      case 9:
      case 10:
        return ep("alias", "", "", fmt::format("list{}", rng() % 12));
      default:
        return ep("iface_network", "", fmt::format("eth{}", rng() % 6));
    }
  };
  const char* protos[] = {"any", "tcp", "tcp", "udp", "tcp/udp", "icmp"};
  const char* actions[] = {"pass", "pass", "block", "reject"};
  for (int i = 0; i < rules; ++i) {
    FirewallRuleV2 r;
    r.id = fmt::format("rule_{}", i);
    r.enabled = rng() % 20 != 0;
    r.position = i;
    r.quick = rng() % 6 != 0;
    r.action = actions[rng() % 4];
    r.direction = rng() % 5 == 0 ? "both" : "in";
    r.ip_version = rng() % 3 == 0 ? "ipv4" : "both";
    r.protocol = protos[rng() % 6];
    r.description = fmt::format("generated rule {}", i);
    if (r.protocol != "any" && r.protocol != "icmp" && rng() % 3 != 0) {
      firewall::PortSpec p;
      p.kind = "single";
      p.port = 1 + static_cast<int64_t>(rng() % 2000);
      r.destination_port = p;
    }
    if (rng() % 2) r.source_zones = {zoneDefs[rng() % zoneDefs.size()].first};
    if (rng() % 4 == 0) r.destination_zones = {zoneDefs[rng() % zoneDefs.size()].first};
    if (rng() % 8 == 0) r.interfaces = {fmt::format("eth{}", rng() % 6)};
    r.source = endpoint();
    r.destination = endpoint();
    if (rng() % 30 == 0) r.schedule = "sched_work";
    cfg.rules.push_back(r);
  }
  return cfg;
}

// CPU seconds of this process; the analyses run on one thread.
double cpuNow() { return bench::cpuSeconds(); }

int firstAnalyses(int argc, char** argv) {
  const int samples = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const int rules = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20000;
  const int warm = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  std::string why;
  const std::vector<bench::FreshSample> got = bench::runFreshSamples(
      samples, {"--one", std::to_string(rules), std::to_string(warm)}, why);
  if (got.empty()) {
    std::fprintf(stderr, "order_shadow_bench: %s\n", why.c_str());
    return 1;
  }
  const std::string what = fmt::format("order shadows of {} rules", rules);
  return bench::reportFreshSamples(what.c_str(), got, rules == 20000 ? 0.25 : 0) ? 0 : 1;
}

int oneFreshProcess(int argc, char** argv) {
  const int rules = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int warm = argc > 3 ? std::atoi(argv[3]) : 5;
  BenchResolver res;
  FirewallConfigV2 cfg;
  return bench::runFreshChild(
      warm,
      [&] {
        std::mt19937 rng(static_cast<unsigned>(rules));
        cfg = generate(rules, rng);
      },
      [&] {
        if (diagnostics::detectOrderShadowedRulesWith(cfg, res).empty()) std::abort();
      });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--first") == 0) return firstAnalyses(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--one") == 0) return oneFreshProcess(argc, argv);
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {5000, 20000};
  BenchResolver res;
  bool allAgree = true;
  std::printf("%8s %12s %12s %12s %8s %8s %8s %s\n", "rules", "indexed cpu", "pairwise cpu",
              "ratio", "unreach", "likely", "path", "agree");
  for (int n : sizes) {
    std::mt19937 rng(static_cast<unsigned>(n));
    const FirewallConfigV2 cfg = generate(n, rng);
    const double t0 = cpuNow();
    const auto fast = diagnostics::detectOrderShadowedRulesWith(cfg, res);
    const double t1 = cpuNow();
    const auto plain = diagnostics::detectOrderShadowedRulesPairwise(cfg, res);
    const double t2 = cpuNow();
    const bool agree = json::marshal(fast) == json::marshal(plain);
    allAgree = allAgree && agree;
    std::map<std::string, int> bySeverity;
    for (const auto& s : fast) ++bySeverity[s.severity];
    std::printf("%8d %12.3f %12.3f %12.1f %8d %8d %8d %s\n", n, t1 - t0, t2 - t1,
                (t2 - t1) / (t1 - t0), bySeverity["unreachable"], bySeverity["likely"],
                bySeverity["path"], agree ? "yes" : "NO");
    std::fflush(stdout);
  }
  return allAgree ? 0 : 1;
}
