#include "platform/cidr.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/text.h"
#include "platform/netaddr.h"

namespace zyt {

bool isAddressOrNetwork(std::string_view text) {
  if (text.find('/') == std::string_view::npos) return net::parseIP(text).has_value();
  net::CIDR cidr;
  return !net::parseCIDR(text, cidr);
}

namespace {

// GCC's 128-bit integer; Uint128 is the interface type, this the working one.
using wide = unsigned __int128;

constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr wide kWideMax = ~wide{0};
// The low word of ::ffff:0.0.0.0: where the IPv4 part of the address space starts.
constexpr uint64_t kV4MappedLo = 0x0000FFFF00000000ULL;
constexpr Uint128 kV4First{0, kV4MappedLo};
constexpr Uint128 kV4Last{0, kV4MappedLo | 0xFFFFFFFFULL};

wide toWide(const Uint128& v) { return wide{v.hi} << 64 | v.lo; }

std::array<uint8_t, 16> wideBytes(wide v) {
  return Uint128{static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v)}.toBytes();
}

int ctzWide(wide v) {  // v != 0
  const uint64_t lo = static_cast<uint64_t>(v);
  return lo ? __builtin_ctzll(lo) : 64 + __builtin_ctzll(static_cast<uint64_t>(v >> 64));
}

int log2Wide(wide v) {  // v != 0
  const uint64_t hi = static_cast<uint64_t>(v >> 64);
  return hi ? 127 - __builtin_clzll(hi) : 63 - __builtin_clzll(static_cast<uint64_t>(v));
}

// "0" to "255" with their lengths, for the dotted form.
struct DecimalBytes {
  char text[256][4];
  uint8_t len[256];
  constexpr DecimalBytes() : text(), len() {
    for (int v = 0; v < 256; ++v) {
      int n = 0;
      if (v >= 100) text[v][n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text[v][n++] = static_cast<char>('0' + v / 10 % 10);
      text[v][n++] = static_cast<char>('0' + v % 10);
      len[v] = static_cast<uint8_t>(n);
    }
  }
};
constexpr DecimalBytes kDecimal;

char* putByte(char* p, unsigned v) {
  std::memcpy(p, kDecimal.text[v], 4);  // the slack past the digits is overwritten next
  return p + kDecimal.len[v];
}

// "a.b.c.d" of a 32-bit address; at most 15 bytes, 4 bytes of slack needed.
char* putDotted(char* p, uint32_t a) {
  p = putByte(p, a >> 24);
  *p++ = '.';
  p = putByte(p, a >> 16 & 255);
  *p++ = '.';
  p = putByte(p, a >> 8 & 255);
  *p++ = '.';
  return putByte(p, a & 255);
}

char* putPrefix(char* p, int prefix) {
  *p++ = '/';
  return putByte(p, static_cast<unsigned>(prefix));
}

char* putHex16(char* p, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  int shift = 12;
  while (shift > 0 && (v >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) *p++ = kHex[v >> shift & 15];
  return p;
}

// RFC 5952 as Go prints it: lower-case groups without leading zeros, the
// longest run (the first of equals) of two or more zero groups as "::".
char* putIPv6(char* p, const uint8_t* b) {
  unsigned g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
  int zeroStart = -1;
  int zeroLen = 0;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i >= 2 && j - i > zeroLen) zeroStart = i, zeroLen = j - i;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == zeroStart) {
      *p++ = ':';
      *p++ = ':';
      i += zeroLen;
      if (i >= 8) break;
    } else if (i > 0) {
      *p++ = ':';
    }
    p = putHex16(p, g[i]);
  }
  return p;
}

bool isMapped(const uint8_t* b) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(b, kPrefix, 12) == 0;
}

// The text of formatCIDR; buf holds at least 64 bytes.
size_t putCIDR(char* buf, int prefix, bool ipv6, const uint8_t* addr) {
  char* p = buf;
  if (ipv6 && !isMapped(addr)) {
    p = putIPv6(p, addr);
  } else {
    // A mapped address in an IPv6 list keeps its prefix so it cannot be read
    // as an IPv4 block with a 128-bit prefix.
    if (ipv6) {
      std::memcpy(p, "::ffff:", 7);
      p += 7;
    }
    p = putDotted(p, static_cast<uint32_t>(addr[12]) << 24 | addr[13] << 16 | addr[14] << 8 |
                         addr[15]);
  }
  return static_cast<size_t>(putPrefix(p, prefix) - buf);
}

// The entry without surrounding blanks. An entry that starts and ends with
// printable ASCII, as nearly all do, needs no Unicode-aware look.
std::string_view trimmed(std::string_view e) {
  if (e.empty()) return {};
  const auto f = static_cast<unsigned char>(e.front());
  const auto b = static_cast<unsigned char>(e.back());
  if (f > ' ' && f < 0x7F && b > ' ' && b < 0x7F) return e;
  return text::trimSpace(e);
}

// "a.b.c.d" or "a.b.c.d/n" with nothing unusual in it, as the range it
// covers. False for anything else, valid or not: the general parser decides.
bool parseDotted(std::string_view t, uint32_t& lo, uint32_t& hi) {
  const char* p = t.data();
  const char* const end = p + t.size();
  uint32_t addr = 0;
  for (int part = 0; part < 4; ++part) {
    if (part) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    if (p == end || *p < '0' || *p > '9') return false;
    unsigned v = static_cast<unsigned>(*p++ - '0');
    if (v != 0) {  // no leading zeros
      for (int n = 1; n < 3 && p != end && *p >= '0' && *p <= '9'; ++n) {
        v = v * 10 + static_cast<unsigned>(*p++ - '0');
      }
      if (v > 255) return false;
    }
    addr = addr << 8 | v;
  }
  int ones = 32;
  if (p != end) {
    if (*p++ != '/' || p == end) return false;
    ones = 0;
    for (; p != end; ++p) {
      if (*p < '0' || *p > '9') return false;
      ones = ones * 10 + (*p - '0');
      if (ones > 32) return false;
    }
  }
  const uint32_t host = static_cast<uint32_t>((uint64_t{1} << (32 - ones)) - 1);
  lo = addr & ~host;
  hi = addr | host;
  return true;
}

// A CIDR as net.ParseCIDR reads it (a bare address counts as a host), as the
// range it covers; `v4` tells whether the address is IPv4, mapped included.
// Parsed here rather than with net::parseCIDR, which builds an error text for
// every entry: lists run to millions of entries.
bool parseEntryRange(std::string_view t, AddressRange& out, bool& v4) {
  uint32_t lo32 = 0;
  uint32_t hi32 = 0;
  if (parseDotted(t, lo32, hi32)) {
    out.lo = Uint128{0, kV4MappedLo | lo32};
    out.hi = Uint128{0, kV4MappedLo | hi32};
    v4 = true;
    return true;
  }
  const size_t slash = t.find('/');
  const std::string_view addr = t.substr(0, slash);
  const std::optional<net::IP> ip = net::parseIP(addr);
  if (!ip) return false;
  const bool dotted = addr.find(':') == std::string_view::npos;
  const int scale = dotted ? 32 : 128;
  int ones = scale;
  if (slash != std::string_view::npos) {
    const std::string_view len = t.substr(slash + 1);
    if (len.empty()) return false;
    ones = 0;
    for (const char c : len) {
      if (c < '0' || c > '9') return false;
      ones = ones * 10 + (c - '0');
      if (ones > scale) return false;
    }
  }
  const int hostBits = scale - ones;
  const Uint128 a = u128FromBytes(ip->bytes16());
  const Uint128 ends = blockEnd(Uint128{}, hostBits);
  out.lo = Uint128{a.hi & ~ends.hi, a.lo & ~ends.lo};
  out.hi = Uint128{a.hi | ends.hi, a.lo | ends.lo};
  v4 = ip->is4();
  return true;
}

// An IPv4 range as one sort key: start ascending, then end descending.
uint64_t v4Key(uint32_t lo, uint32_t hi) { return uint64_t{lo} << 32 | ~hi; }

// Least significant digit first, eight bits at a time; a digit that is the
// same in every key costs no pass.
void radixSort(std::vector<uint64_t>& keys) {
  const size_t n = keys.size();
  if (n < 512) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  std::vector<size_t> counts(8 * 256);
  for (const uint64_t k : keys) {
    for (int d = 0; d < 8; ++d) ++counts[static_cast<size_t>(d * 256) + (k >> (8 * d) & 255)];
  }
  std::vector<uint64_t> spare(n);
  uint64_t* src = keys.data();
  uint64_t* dst = spare.data();
  for (int d = 0; d < 8; ++d) {
    size_t* c = counts.data() + d * 256;
    const int shift = 8 * d;
    if (c[src[0] >> shift & 255] == n) continue;
    size_t sum = 0;
    for (int i = 0; i < 256; ++i) sum += std::exchange(c[i], sum);
    for (size_t i = 0; i < n; ++i) dst[c[src[i] >> shift & 255]++] = src[i];
    std::swap(src, dst);
  }
  if (src != keys.data()) std::memcpy(keys.data(), src, n * sizeof(uint64_t));
}

// Covers lo..hi with the fewest aligned IPv4 blocks; 64-bit so that the
// step past 255.255.255.255 cannot wrap.
template <class Emit>
void emitV4Blocks(uint64_t lo, uint64_t hi, Emit& emit) {
  char buf[24];
  while (lo <= hi) {
    const int aligned = lo == 0 ? 32 : __builtin_ctzll(lo);
    const int fits = 63 - __builtin_clzll(hi - lo + 1);
    const int size = std::min(aligned, fits);
    char* p = putPrefix(putDotted(buf, static_cast<uint32_t>(lo)), 32 - size);
    emit(std::string_view(buf, static_cast<size_t>(p - buf)));
    lo += uint64_t{1} << size;
  }
}

// The same for 128-bit ranges, written as in an IPv6 list.
template <class Emit>
void emitWideBlocks(wide lo, wide hi, Emit& emit) {
  char buf[64];
  for (;;) {
    const int aligned = lo == 0 ? 128 : ctzWide(lo);
    const wide span = hi - lo;
    const int fits = span == kWideMax ? 128 : log2Wide(span + 1);
    const int size = std::min(aligned, fits);
    emit(std::string_view(buf, putCIDR(buf, 128 - size, true, wideBytes(lo).data())));
    const wide end = size == 128 ? kWideMax : lo + ((wide{1} << size) - 1);
    if (end == hi) return;
    lo = end + 1;
  }
}

struct WideRange {
  wide lo;
  wide hi;
};

// A list with an IPv6 entry: every range at 128 bits, nothing clamped.
template <class Entries, class Emit>
void reduceWide(const Entries& entries, Emit& emit) {
  std::vector<WideRange> ranges;
  ranges.reserve(entries.size());
  for (const auto& e : entries) {
    const std::string_view t = trimmed(e);
    if (t.empty()) continue;
    AddressRange r;
    bool isV4 = false;
    if (parseEntryRange(t, r, isV4)) ranges.push_back({toWide(r.lo), toWide(r.hi)});
  }
  if (ranges.empty()) return;
  std::sort(ranges.begin(), ranges.end(), [](const WideRange& a, const WideRange& b) {
    return a.lo != b.lo ? a.lo < b.lo : a.hi > b.hi;
  });
  WideRange cur = ranges.front();
  for (size_t i = 1; i < ranges.size(); ++i) {
    const WideRange& next = ranges[i];
    if (cur.hi == kWideMax || next.lo <= cur.hi + 1) {
      cur.hi = std::max(cur.hi, next.hi);
    } else {
      emitWideBlocks(cur.lo, cur.hi, emit);
      cur = next;
    }
  }
  emitWideBlocks(cur.lo, cur.hi, emit);
}

// IPv4 lists, nearly all of them, are reduced as 64-bit keys (start and end)
// sorted by radix; the first IPv6 entry hands the whole list to reduceWide.
template <class Entries, class Emit>
void reduce(const Entries& entries, Emit& emit) {
  std::vector<uint64_t> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) {
    const std::string_view t = trimmed(e);
    if (t.empty()) continue;
    uint32_t lo = 0;
    uint32_t hi = 0;
    if (parseDotted(t, lo, hi)) {
      keys.push_back(v4Key(lo, hi));
      continue;
    }
    AddressRange r;
    bool isV4 = false;
    if (!parseEntryRange(t, r, isV4)) continue;
    if (!isV4) return reduceWide(entries, emit);
    // A mapped entry with a prefix below 96 reaches past the IPv4 space; only
    // its IPv4 part belongs in an IPv4 list.
    if (r.lo.less(kV4First)) r.lo = kV4First;
    if (kV4Last.less(r.hi)) r.hi = kV4Last;
    keys.push_back(v4Key(static_cast<uint32_t>(r.lo.lo), static_cast<uint32_t>(r.hi.lo)));
  }
  if (keys.empty()) return;
  radixSort(keys);

  uint64_t curLo = keys[0] >> 32;
  uint64_t curHi = static_cast<uint32_t>(~keys[0]);
  for (size_t i = 1; i < keys.size(); ++i) {
    const uint64_t lo = keys[i] >> 32;
    const uint64_t hi = static_cast<uint32_t>(~keys[i]);
    if (lo <= curHi + 1) {  // overlapping or adjacent; 64 bits, so no wrap at the top
      curHi = std::max(curHi, hi);
    } else {
      emitV4Blocks(curLo, curHi, emit);
      curLo = lo;
      curHi = hi;
    }
  }
  emitV4Blocks(curLo, curHi, emit);
}

}  // namespace

// ---- Uint128 -------------------------------------------------------------

Uint128 u128FromBytes(const uint8_t b[16]) {
  Uint128 v;
  for (int i = 0; i < 8; ++i) v.hi = v.hi << 8 | b[i];
  for (int i = 8; i < 16; ++i) v.lo = v.lo << 8 | b[i];
  return v;
}

std::array<uint8_t, 16> Uint128::toBytes() const {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) {
    b[static_cast<size_t>(7 - i)] = static_cast<uint8_t>(hi >> (8 * i));
    b[static_cast<size_t>(15 - i)] = static_cast<uint8_t>(lo >> (8 * i));
  }
  return b;
}

Uint128 Uint128::add1() const {
  Uint128 v = *this;
  if (++v.lo == 0) ++v.hi;
  return v;
}

Uint128 blockEnd(const Uint128& start, int bits) {
  Uint128 v = start;
  if (bits <= 0) return v;
  if (bits >= 128) return Uint128{kAllOnes, kAllOnes};
  if (bits >= 64) {
    v.lo = kAllOnes;
    if (bits > 64) v.hi |= kAllOnes >> (128 - bits);
  } else {
    v.lo |= kAllOnes >> (64 - bits);
  }
  return v;
}

// ---- reduction -------------------------------------------------------------

std::vector<std::string> dedupeOverlapCIDRs(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  auto emit = [&out](std::string_view block) { out.emplace_back(block); };
  reduce(entries, emit);
  return out;
}

void reduceCIDRs(std::span<const std::string_view> entries,
                 const std::function<void(std::string_view)>& emit) {
  reduce(entries, emit);
}

std::vector<std::string> rangeToCIDRs(const Uint128& lo, const Uint128& hi, bool ipv6) {
  const int width = ipv6 ? 128 : 32;
  const int base = ipv6 ? 0 : 96;
  std::vector<std::string> out;
  Uint128 cur = lo;
  while (!hi.less(cur)) {
    int size = trailingZeros128(cur, base, width);
    while (size > 0 && hi.less(blockEnd(cur, size))) --size;
    out.push_back(formatCIDR(width - size, ipv6, cur.toBytes()));
    const Uint128 end = blockEnd(cur, size);
    if (end.isMax()) break;
    cur = end.add1();
  }
  return out;
}

int trailingZeros128(const Uint128& value, int base, int maximum) {
  const std::array<uint8_t, 16> b = value.toBytes();
  int n = 0;
  for (int i = 15; i >= base / 8; --i) {
    const uint8_t byte = b[static_cast<size_t>(i)];
    if (byte == 0) {
      n += 8;
      continue;
    }
    n += __builtin_ctz(byte);
    break;
  }
  return std::min(n, maximum);
}

std::string formatCIDR(int prefix, bool ipv6, const std::array<uint8_t, 16>& addr) {
  char buf[64];
  return std::string(buf, putCIDR(buf, prefix, ipv6, addr.data()));
}

}  // namespace zyt
