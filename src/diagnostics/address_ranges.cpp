#include "diagnostics/address_ranges.h"

#include <algorithm>

#include "platform/text.h"
#include "platform/netaddr.h"

namespace zyt::diagnostics {

std::optional<FamilyRange> cidrRangeOf(std::string_view s) {
  std::string text(text::trimSpace(s));
  if (text.empty()) return std::nullopt;
  if (text.find('/') == std::string::npos) {
    text += text.find(':') == std::string::npos ? "/32" : "/128";
  }
  net::CIDR c;
  if (net::parseCIDR(text, c)) return std::nullopt;
  // A 4-byte mask widens by twelve bytes of ones; a mask written in the
  // IPv4-mapped form is already 16 bytes long.
  const int prefix = c.net.maskBits == 32 ? 96 + c.net.ones : c.net.ones;
  const uint8_t* addr = c.net.ip.bytes16();
  uint8_t lo[16];
  uint8_t hi[16];
  for (int i = 0; i < 16; ++i) {
    const int bits = std::clamp(prefix - 8 * i, 0, 8);
    const auto mask = static_cast<uint8_t>(bits == 0 ? 0 : 0xff << (8 - bits));
    lo[i] = addr[i] & mask;
    hi[i] = static_cast<uint8_t>(addr[i] | ~mask);
  }
  return FamilyRange{{u128FromBytes(lo), u128FromBytes(hi)}, c.net.ip.is4() ? "ip" : "ip6"};
}

AddrSet rangesFromEntries(const std::vector<std::string>& entries, std::string_view fam) {
  if (entries.empty()) return {};
  std::vector<CIDRRange> ranges;
  ranges.reserve(entries.size());
  for (const std::string& entry : entries) {
    const auto r = cidrRangeOf(entry);
    if (!r || r->family != fam) return {};
    ranges.push_back(r->range);
  }
  return {mergeRanges(ranges), kAddrBounded};
}

std::vector<CIDRRange> mergeRanges(const std::vector<CIDRRange>& in) {
  if (in.empty()) return {};
  std::vector<CIDRRange> sorted = in;
  std::sort(sorted.begin(), sorted.end(), [](const CIDRRange& a, const CIDRRange& b) {
    if (a.lo == b.lo) return b.hi.less(a.hi);
    return a.lo.less(b.lo);
  });
  std::vector<CIDRRange> out;
  CIDRRange cur = sorted.front();
  for (size_t i = 1; i < sorted.size(); ++i) {
    const CIDRRange& next = sorted[i];
    if (cur.hi.isMax() || !cur.hi.add1().less(next.lo)) {
      if (cur.hi.less(next.hi)) cur.hi = next.hi;
      continue;
    }
    out.push_back(cur);
    cur = next;
  }
  out.push_back(cur);
  return out;
}

bool rangesCover(const std::vector<CIDRRange>& outer, const std::vector<CIDRRange>& inner) {
  if (outer.empty() || inner.empty()) return false;
  for (const CIDRRange& r : inner) {
    // The last outer range starting at or before r.
    auto it = std::upper_bound(outer.begin(), outer.end(), r.lo,
                               [](const Uint128& v, const CIDRRange& o) { return v.less(o.lo); });
    if (it == outer.begin()) return false;
    --it;
    if (it->hi.less(r.hi)) return false;
  }
  return true;
}

bool allHostPrefixes(const std::vector<std::string>& nets) {
  if (nets.empty()) return false;
  for (const std::string& n : nets) {
    net::CIDR c;
    if (net::parseCIDR(text::trimSpace(n), c)) return false;
    if (c.net.ones != c.net.maskBits) return false;
  }
  return true;
}

}  // namespace zyt::diagnostics
