#include "diagnostics/address_ranges.h"

#include <algorithm>

#include "platform/text.h"
#include "platform/netaddr.h"

namespace zyt::diagnostics {

std::optional<FamilyRange> cidrRangeOf(std::string_view s) {
  const std::string_view text = text::trimSpace(s);
  if (text.empty()) return std::nullopt;
  // A bare address is its own full-length prefix.
  if (text.find('/') == std::string_view::npos) {
    const std::optional<net::IP> ip = net::parseIP(text);
    if (!ip) return std::nullopt;
    const Uint128 a = u128FromBytes(ip->bytes16());
    return FamilyRange{{a, a}, ip->is4() ? "ip" : "ip6"};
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

AddrSet familyRanges(std::span<const std::string> entries, std::string_view fam) {
  const bool v6 = fam == "ip6";
  std::vector<CIDRRange> ranges;
  for (const std::string& entry : entries) {
    // Sorted by the address before any "/", as the alias sets are.
    const size_t slash = entry.find('/');
    const std::optional<net::IP> ip = net::parseIP(std::string_view(entry).substr(0, slash));
    if (!ip || ip->is4() == v6) continue;
    if (slash == std::string::npos) {
      // The address parsed whole, so cidrRangeOf would find the same one.
      const Uint128 a = u128FromBytes(ip->bytes16());
      ranges.push_back({a, a});
      continue;
    }
    const auto r = cidrRangeOf(entry);
    if (!r || r->family != fam) return {};
    ranges.push_back(r->range);
  }
  if (ranges.empty()) return {{}, kAddrEmpty};
  return {mergeRanges(std::move(ranges)), kAddrBounded};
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
  return {mergeRanges(std::move(ranges)), kAddrBounded};
}

std::vector<CIDRRange> mergeRanges(std::vector<CIDRRange> ranges) {
  if (ranges.empty()) return ranges;
  std::sort(ranges.begin(), ranges.end(), [](const CIDRRange& a, const CIDRRange& b) {
    if (a.lo == b.lo) return b.hi.less(a.hi);
    return a.lo.less(b.lo);
  });
  size_t last = 0;  // merged in place: ranges[0..last] is the output so far
  for (size_t i = 1; i < ranges.size(); ++i) {
    CIDRRange& cur = ranges[last];
    const CIDRRange& next = ranges[i];
    if (cur.hi.isMax() || !cur.hi.add1().less(next.lo)) {
      if (cur.hi.less(next.hi)) cur.hi = next.hi;
      continue;
    }
    ranges[++last] = next;
  }
  ranges.resize(last + 1);
  return ranges;
}

bool rangesCover(const std::vector<CIDRRange>& outer, const std::vector<CIDRRange>& inner) {
  if (outer.empty() || inner.empty()) return false;
  if (&outer == &inner) return true;
  // Inner is sorted too, so each search starts where the last one ended.
  auto from = outer.begin();
  for (const CIDRRange& r : inner) {
    // The last outer range starting at or before r.
    auto it = std::upper_bound(from, outer.end(), r.lo,
                               [](const Uint128& v, const CIDRRange& o) { return v.less(o.lo); });
    if (it == outer.begin()) return false;
    --it;
    if (it->hi.less(r.hi)) return false;
    from = it;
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
