// Writes random address lists for the reduction benchmark: the same seed gives
// the same list, so two reducers can be timed on identical input.
//   cidr_gen v4|v6|mixed COUNT [SEED]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace {

// Feed-like: most entries hosts written bare, the rest networks /20 to /31,
// each written with its network address.
void appendV4(std::string& out, std::mt19937_64& gen) {
  const uint64_t r = gen();
  const uint32_t pick = static_cast<uint32_t>(r >> 32) % 100;
  uint32_t a = static_cast<uint32_t>(r);
  if (pick < 60) {
    out += fmt::format("{}.{}.{}.{}\n", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
    return;
  }
  const int prefix = 20 + static_cast<int>(pick % 12);
  a &= ~uint32_t{0} << (32 - prefix);
  out += fmt::format("{}.{}.{}.{}/{}\n", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255, prefix);
}

// Inside 2000::/4 so that lists overlap now and then; hosts and networks
// /32 to /127, some groups zero so that "::" appears, some in upper case.
void appendV6(std::string& out, std::mt19937_64& gen) {
  uint16_t g[8];
  const uint64_t shape = gen();
  for (int i = 0; i < 8; ++i) {
    g[i] = shape >> (8 + i) & 1 ? 0 : static_cast<uint16_t>(gen());
  }
  g[0] = static_cast<uint16_t>(0x2000 | (g[0] & 0x0FFF));
  const int prefix = shape % 3 == 0 ? 128 : 32 + static_cast<int>(shape >> 20) % 96;
  for (int i = 0; i < 8; ++i) {
    const int keep = std::min(16, std::max(0, prefix - 16 * i));
    g[i] = static_cast<uint16_t>(keep == 0 ? 0 : g[i] & (0xFFFF << (16 - keep)));
  }
  const bool upper = shape >> 40 & 1;
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i) text += ':';
    text += upper ? fmt::format("{:X}", g[i]) : fmt::format("{:x}", g[i]);
  }
  out += text;
  if (prefix != 128) out += fmt::format("/{}", prefix);
  out += '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fputs("usage: cidr_gen v4|v6|mixed COUNT [SEED]\n", stderr);
    return 2;
  }
  const std::string_view kind = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  const uint64_t seed = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 1;
  if ((kind != "v4" && kind != "v6" && kind != "mixed") || count < 0) {
    std::fputs("usage: cidr_gen v4|v6|mixed COUNT [SEED]\n", stderr);
    return 2;
  }
  std::mt19937_64 gen(seed);
  std::string out;
  out.reserve(static_cast<size_t>(count) * 20);
  for (long i = 0; i < count; ++i) {
    const bool v6 = kind == "v6" || (kind == "mixed" && gen() % 10 < 3);
    v6 ? appendV6(out, gen) : appendV4(out, gen);
  }
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
