#include "firewall/alias_sets.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "firewall/objects/alias_resolution.h"
#include "platform/gotext.h"
#include "platform/log.h"
#include "platform/ports.h"

namespace zyt::firewall {

namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};
// ::ffff:0.0.0.0 and ::ffff:255.255.255.255, the IPv4 part of the address space.
constexpr uint128 kV4First{0, 0x0000FFFF00000000ULL};
constexpr uint128 kV4Last{0, 0x0000FFFFFFFFFFFFULL};

// Writes "a.b.c.d" (at most 15 bytes) at `p`; returns the length.
size_t appendDotted(char* p, const uint8_t* b4) {
  char* start = p;
  for (int i = 0; i < 4; ++i) {
    if (i) *p++ = '.';
    const unsigned v = b4[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return static_cast<size_t>(p - start);
}

void appendJoined(std::string& out, const std::vector<std::string>& items, size_t from, size_t to,
                  std::string_view sep) {
  for (size_t i = from; i < to; ++i) {
    if (i != from) out += sep;
    out += items[i];
  }
}

bool validSetBaseName(const objects::Alias& alias) {
  if (RE2::FullMatch(alias.name, objects::aliasNameRegex())) return true;
  logf("firewall: alias {} has a name that cannot appear in a ruleset; its sets are left out",
       go::quote(alias.name));
  return false;
}

void renderFamilySet(std::string& out, std::vector<std::string>& deferred, aliasSetDedup& dedup,
                     const objects::Alias& alias, const std::vector<std::string>& entries,
                     std::string_view elemType, std::string_view suffix) {
  const std::vector<std::string> elems = dedupeOverlapCIDRs(entries);
  if (elems.empty()) return;
  const std::string name = addrSetName(alias.name, suffix);

  std::string key(elemType);
  key += '\0';
  appendJoined(key, elems, 0, elems.size(), ",");
  const auto [it, inserted] = dedup.byContent.try_emplace(std::move(key), name);
  if (!inserted) {
    dedup.alias[name] = it->second;
    return;
  }

  if (elems.size() <= kInlineSetElementsMax) {
    out += fmt::format("  set {} {{\n    type {}; flags interval;\n    elements = {{ ", name,
                       elemType);
    appendJoined(out, elems, 0, elems.size(), ", ");
    out += " }\n  }\n";
    return;
  }
  int64_t size = kLargeSetMinSize;
  while (size < 2 * static_cast<int64_t>(elems.size())) size *= 2;
  out += fmt::format("  set {} {{\n    type {}; flags interval; size {};\n  }}\n", name, elemType,
                     size);
  for (size_t from = 0; from < elems.size(); from += kSetElementsPerCommand) {
    const size_t to = std::min(elems.size(), from + kSetElementsPerCommand);
    std::string cmd = fmt::format("add element inet zyt_user {} {{ ", name);
    appendJoined(cmd, elems, from, to, ", ");
    cmd += " }";
    deferred.push_back(std::move(cmd));
  }
}

// A CIDR as net.ParseCIDR reads it (a bare address counts as a host), as the
// range it covers; `v4` tells whether the address is IPv4, mapped included.
// Parsed here rather than with go::parseCIDR, which builds an error text for
// every entry: lists run to millions of entries.
bool parseEntryRange(std::string_view t, rng& out, bool& v4) {
  const size_t slash = t.find('/');
  const std::string_view addr = t.substr(0, slash);
  const std::optional<go::IP> ip = go::parseIP(addr);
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
  const uint128 a = u128FromBytes(ip->bytes16());
  const uint128 ends = blockEnd(uint128{}, hostBits);
  out.lo = uint128{a.hi & ~ends.hi, a.lo & ~ends.lo};
  out.hi = uint128{a.hi | ends.hi, a.lo | ends.lo};
  v4 = ip->is4();
  return true;
}

void appendRangeCIDRs(const uint128& lo, const uint128& hi, bool ipv6,
                      std::vector<std::string>& out) {
  const int width = ipv6 ? 128 : 32;
  const int base = ipv6 ? 0 : 96;
  uint128 cur = lo;
  while (!hi.less(cur)) {
    int size = trailingZeros128(cur, base, width);
    while (size > 0 && hi.less(blockEnd(cur, size))) --size;
    out.push_back(formatCIDR(width - size, ipv6, cur.toBytes()));
    const uint128 end = blockEnd(cur, size);
    if (end.isMax()) break;
    cur = end.add1();
  }
}

// A port entry of a port alias: digits, leading zeros allowed, 1-65535.
bool parsePort(std::string_view s, uint32_t& out) {
  const std::optional<int64_t> p = ports::parsePort(s, ports::Syntax::kDigits);
  if (!p) return false;
  out = static_cast<uint32_t>(*p);
  return true;
}

}  // namespace

// ---- uint128 -------------------------------------------------------------

uint128 u128FromBytes(const uint8_t b[16]) {
  uint128 v;
  for (int i = 0; i < 8; ++i) v.hi = v.hi << 8 | b[i];
  for (int i = 8; i < 16; ++i) v.lo = v.lo << 8 | b[i];
  return v;
}

std::array<uint8_t, 16> uint128::toBytes() const {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) {
    b[static_cast<size_t>(7 - i)] = static_cast<uint8_t>(hi >> (8 * i));
    b[static_cast<size_t>(15 - i)] = static_cast<uint8_t>(lo >> (8 * i));
  }
  return b;
}

uint128 uint128::add1() const {
  uint128 v = *this;
  if (++v.lo == 0) ++v.hi;
  return v;
}

uint128 blockEnd(const uint128& start, int bits) {
  uint128 v = start;
  if (bits <= 0) return v;
  if (bits >= 128) return uint128{kAllOnes, kAllOnes};
  if (bits >= 64) {
    v.lo = kAllOnes;
    if (bits > 64) v.hi |= kAllOnes >> (128 - bits);
  } else {
    v.lo |= kAllOnes >> (64 - bits);
  }
  return v;
}

// ---- dedup record and names ----------------------------------------------

std::string aliasSetDedup::resolve(const std::string& setName) const {
  const auto it = alias.find(setName);
  return it == alias.end() ? setName : it->second;
}

std::string addrSetName(std::string_view aliasName, std::string_view suffix) {
  return fmt::format("alias_{}_{}", aliasName, suffix);
}

std::string portSetName(std::string_view aliasName) { return fmt::format("ports_{}", aliasName); }

// ---- rendering -------------------------------------------------------------

void renderAddressAliasSetsDedup(std::string& out, std::vector<std::string>& deferred,
                                 aliasSetDedup& dedup, const objects::Alias& alias,
                                 const std::vector<std::string>& entries) {
  if (!validSetBaseName(alias)) return;
  const AddrFamilies fam = splitAddrEntries(entries);
  renderFamilySet(out, deferred, dedup, alias, fam.v4, "ipv4_addr", "v4");
  renderFamilySet(out, deferred, dedup, alias, fam.v6, "ipv6_addr", "v6");
}

void renderAddressAliasSetsDedup(std::string& out, std::vector<std::string>& deferred,
                                 aliasSetDedup& dedup, const objects::Alias& alias) {
  renderAddressAliasSetsDedup(out, deferred, dedup, alias, alias.entries);
}

void renderPortAliasSet(std::string& out, const objects::Alias& alias) {
  if (alias.entries.empty() || !validSetBaseName(alias)) return;
  const std::vector<std::string> elems = reducePortEntries(alias.entries);
  if (elems.empty()) return;
  out += fmt::format("  set {} {{\n    type inet_service; flags interval;\n    elements = {{ ",
                     portSetName(alias.name));
  appendJoined(out, elems, 0, elems.size(), ", ");
  out += " }\n  }\n";
}

std::vector<std::string> reducePortEntries(const std::vector<std::string>& entries) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (const std::string& e : entries) {
    const std::string_view t = go::trimSpace(e);
    const size_t dash = t.find('-');
    uint32_t lo = 0;
    uint32_t hi = 0;
    if (dash == std::string_view::npos) {
      if (!parsePort(t, lo)) continue;
      hi = lo;
    } else if (!parsePort(go::trimSpace(t.substr(0, dash)), lo) ||
               !parsePort(go::trimSpace(t.substr(dash + 1)), hi)) {
      continue;
    }
    ranges.emplace_back(std::min(lo, hi), std::max(lo, hi));
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::string> out;
  auto emit = [&out](uint32_t lo, uint32_t hi) {
    out.push_back(lo == hi ? std::to_string(lo) : fmt::format("{}-{}", lo, hi));
  };
  for (size_t i = 0; i < ranges.size();) {
    auto [lo, hi] = ranges[i++];
    while (i < ranges.size() && ranges[i].first <= hi + 1) hi = std::max(hi, ranges[i++].second);
    emit(lo, hi);
  }
  return out;
}

// ---- address lists ---------------------------------------------------------

AddrFamilies splitAddrEntries(const std::vector<std::string>& entries) {
  AddrFamilies out;
  for (const std::string& e : entries) {
    const std::string_view addr = std::string_view(e).substr(0, e.find('/'));
    const std::optional<go::IP> ip = go::parseIP(addr);
    if (!ip) continue;
    (ip->is4() ? out.v4 : out.v6).push_back(e);
  }
  return out;
}

std::vector<std::string> dedupeOverlapCIDRs(const std::vector<std::string>& entries) {
  std::vector<rng> ranges;
  ranges.reserve(entries.size());
  bool ipv6 = false;
  for (const std::string& e : entries) {
    const std::string_view t = go::trimSpace(e);
    if (t.empty()) continue;
    rng r;
    bool isV4 = false;
    if (!parseEntryRange(t, r, isV4)) continue;
    ranges.push_back(r);
    // An IPv4-mapped entry is an IPv4 entry written the long way.
    if (!isV4) ipv6 = true;
  }
  if (ranges.empty()) return {};
  if (!ipv6) {
    // A mapped entry with a prefix below 96 reaches past the IPv4 space; only
    // its IPv4 part belongs in an IPv4 list.
    for (rng& r : ranges) {
      if (r.lo.less(kV4First)) r.lo = kV4First;
      if (kV4Last.less(r.hi)) r.hi = kV4Last;
    }
  }
  std::sort(ranges.begin(), ranges.end(), [](const rng& a, const rng& b) {
    if (!(a.lo == b.lo)) return a.lo.less(b.lo);
    return b.hi.less(a.hi);
  });

  std::vector<std::string> out;
  out.reserve(ranges.size());
  rng cur = ranges.front();
  auto flush = [&] { appendRangeCIDRs(cur.lo, cur.hi, ipv6, out); };
  for (size_t i = 1; i < ranges.size(); ++i) {
    const rng& next = ranges[i];
    if (cur.hi.isMax() || !cur.hi.add1().less(next.lo)) {
      if (cur.hi.less(next.hi)) cur.hi = next.hi;
    } else {
      flush();
      cur = next;
    }
  }
  flush();
  return out;
}

std::vector<std::string> rangeToCIDRs(const uint128& lo, const uint128& hi, bool ipv6) {
  std::vector<std::string> out;
  appendRangeCIDRs(lo, hi, ipv6, out);
  return out;
}

int trailingZeros128(const uint128& value, int base, int maximum) {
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
  size_t n = 0;
  auto put = [&buf, &n](std::string_view s) {
    std::memcpy(buf + n, s.data(), s.size());
    n += s.size();
  };
  const go::IP ip = go::IP::fromBytes16(addr.data());
  if (ipv6 && !ip.is4()) {
    put(ip.str());
  } else {
    // A mapped address in an IPv6 list keeps its prefix so it cannot be read
    // as an IPv4 block with a 128-bit prefix.
    if (ipv6) put("::ffff:");
    n += appendDotted(buf + n, addr.data() + 12);
  }
  buf[n++] = '/';
  if (prefix >= 100) buf[n++] = static_cast<char>('0' + prefix / 100);
  if (prefix >= 10) buf[n++] = static_cast<char>('0' + prefix / 10 % 10);
  buf[n++] = static_cast<char>('0' + prefix % 10);
  return std::string(buf, n);
}

// ---- save-time check -------------------------------------------------------

bool aliasIsLegitimatelyEmpty(std::string_view name) {
  return name == "sshlockout" || name == "virusprot";
}

Error validateAliasesResolvable(const std::vector<FirewallRuleV2>& rules,
                                const std::vector<objects::Alias>& aliases) {
  std::set<std::string> names;
  auto collect = [&names](const Endpoint& ep) {
    if (ep.kind == "alias" && !ep.name.empty()) names.insert(ep.name);
  };
  for (const FirewallRuleV2& r : rules) {
    if (!r.enabled) continue;
    collect(r.source);
    collect(r.destination);
    if (r.exclude_source) collect(*r.exclude_source);
    if (r.exclude_destination) collect(*r.exclude_destination);
  }

  std::vector<std::string> problems;
  for (const std::string& name : names) {
    const auto it = std::find_if(aliases.begin(), aliases.end(),
                                 [&name](const objects::Alias& a) { return a.name == name; });
    if (it == aliases.end() || it->type == "port" || aliasIsLegitimatelyEmpty(name)) continue;
    std::vector<std::string> entries;
    if (const Error err = objects::resolvedAliasEntriesErr(*it, entries)) {
      problems.push_back(fmt::format("alias {}: {}", go::quote(name), err.message()));
    } else if (entries.empty()) {
      problems.push_back(fmt::format(
          "alias {} resolved to 0 addresses \u2014 a rule using it would match nothing",
          go::quote(name)));
    }
  }
  if (!problems.empty()) {
    logf("firewall: {} rule alias(es) currently resolve to nothing: {}", problems.size(),
         go::join(problems, "; "));
  }
  return Error();
}

}  // namespace zyt::firewall
