// Address reduction and alias-set rendering at the sizes of the rendering bar:
// 200 aliases of 1,000 mixed IPv4/IPv6 entries, and one alias of a million.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "firewall/compiler/alias_sets.h"

namespace {

using zyt::firewall::AliasSetDedup;
using zyt::objects::Alias;

// Hosts and networks with overlaps and duplicates, about 70% IPv4, the rest
// IPv6 in upper and lower case; a fixed seed keeps runs comparable.
std::vector<std::string> mixedEntries(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t r = gen();
    const uint32_t kind = r % 10;
    if (kind < 5) {
      const uint32_t a = gen();
      out.push_back(fmt::format("{}.{}.{}.{}", 10 + (a >> 24) % 100, a >> 16 & 255, a >> 8 & 255,
                                a & 255));
    } else if (kind < 7) {
      const uint32_t a = gen();
      out.push_back(fmt::format("{}.{}.{}.0/{}", 10 + (a >> 24) % 100, a >> 16 & 255,
                                a >> 8 & 255, 20 + a % 5));
    } else if (kind < 9) {
      const uint32_t a = gen() & 0xFFFF, b = gen() & 0xFFFF, c = gen() & 0xFFFF;
      out.push_back(fmt::format("2001:db8:{:x}:{:x}::{:x}", a, b, c));
    } else {
      const uint32_t group = gen() & 0xFFFF, prefix = 48 + gen() % 17;
      out.push_back(fmt::format("2001:DB8:{:X}::/{}", group, prefix));
    }
  }
  return out;
}

std::vector<Alias> manyAliases() {
  std::vector<Alias> out;
  for (uint32_t i = 0; i < 200; ++i) {
    Alias a;
    a.name = fmt::format("alias_{}", i);
    a.type = i % 2 ? "host" : "network";
    a.entries = mixedEntries(1000, i + 1);
    out.push_back(std::move(a));
  }
  return out;
}

void BM_Dedupe200Aliases(benchmark::State& state) {
  const std::vector<Alias> aliases = manyAliases();
  for (auto _ : state) {
    for (const Alias& a : aliases) {
      const auto fam = zyt::firewall::splitAddrEntries(a.entries);
      benchmark::DoNotOptimize(zyt::firewall::dedupeOverlapCIDRs(fam.v4));
      benchmark::DoNotOptimize(zyt::firewall::dedupeOverlapCIDRs(fam.v6));
    }
  }
  state.SetItemsProcessed(state.iterations() * 200 * 1000);
}
BENCHMARK(BM_Dedupe200Aliases)->Unit(benchmark::kMillisecond);

void BM_Render200Aliases(benchmark::State& state) {
  const std::vector<Alias> aliases = manyAliases();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    std::vector<std::string> deferred;
    AliasSetDedup dedup;
    for (const Alias& a : aliases) {
      zyt::firewall::renderAddressAliasSetsDedup(out, deferred, dedup, a);
    }
    bytes = out.size();
    for (const std::string& d : deferred) bytes += d.size() + 1;
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 200 * 1000);
  state.counters["script_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Render200Aliases)->Unit(benchmark::kMillisecond);

void BM_DedupeOneMillionIPv4(benchmark::State& state) {
  const std::vector<std::string> v4 =
      zyt::firewall::splitAddrEntries(mixedEntries(1'430'000, 7)).v4;
  const std::vector<std::string> entries(v4.begin(), v4.begin() + 1'000'000);
  size_t blocks = 0;
  for (auto _ : state) {
    const std::vector<std::string> out = zyt::firewall::dedupeOverlapCIDRs(entries);
    blocks = out.size();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(entries.size()));
  state.counters["blocks"] = static_cast<double>(blocks);
}
BENCHMARK(BM_DedupeOneMillionIPv4)->Unit(benchmark::kMillisecond);

void BM_RenderOneMillionEntryAlias(benchmark::State& state) {
  Alias a;
  a.name = "huge";
  a.type = "network";
  a.entries = mixedEntries(1'000'000, 11);
  size_t commands = 0;
  for (auto _ : state) {
    std::string out;
    std::vector<std::string> deferred;
    AliasSetDedup dedup;
    zyt::firewall::renderAddressAliasSetsDedup(out, deferred, dedup, a);
    commands = deferred.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
  state.counters["element_commands"] = static_cast<double>(commands);
}
BENCHMARK(BM_RenderOneMillionEntryAlias)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
