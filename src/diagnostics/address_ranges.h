#pragma once
// Address sets as lists of inclusive 128-bit ranges, for the order-shadow
// tests that ask whether every address one rule matches lies inside the
// addresses of an earlier one. IPv4 addresses take their IPv4-mapped form
// (::ffff:a.b.c.d), so one comparison serves both families.
//
// Pure: every result comes from the arguments alone.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cidr.h"

namespace zyt::diagnostics {

using zyt::Uint128;

// One inclusive range; lo is never above hi.
struct CIDRRange {
  Uint128 lo;
  Uint128 hi;
  bool operator==(const CIDRRange&) const = default;
};

// What an address set of one endpoint in one family says.
enum AddrStatus : int {
  kAddrBounded = 0,    // exactly these ranges (non-empty, normalised)
  kAddrUnbounded = 1,  // cannot be modelled: no conclusion may be drawn
  kAddrEmpty = 2,      // matches no address of the family
};

struct AddrSet {
  std::vector<CIDRRange> ranges;
  int status = kAddrUnbounded;
};

// An alias with more entries than this counts as unbounded.
inline constexpr size_t kAliasBoundMaxEntries = 4096;

struct FamilyRange {
  CIDRRange range;
  std::string family;  // "ip" or "ip6"
};
// A single address or a CIDR prefix, white space around it ignored; nothing
// for anything else (zones, ranges written with "-", bad prefix lengths).
std::optional<FamilyRange> cidrRangeOf(std::string_view s);

// The normalised ranges of the entries with status 0, or no ranges and
// status 1 when the list is empty or one entry does not convert or belongs
// to the other family.
AddrSet rangesFromEntries(const std::vector<std::string>& entries, std::string_view fam);

// The entries of the family, the others left out, as an address set: status
// 2 when none is of the family, 1 when one of them does not convert.
AddrSet familyRanges(std::span<const std::string> entries, std::string_view fam);

// Sorted by lo, overlapping and touching ranges merged.
std::vector<CIDRRange> mergeRanges(std::vector<CIDRRange> ranges);

// Every inner range inside one range of the normalised `outer`; false when
// either list is empty.
bool rangesCover(const std::vector<CIDRRange>& outer, const std::vector<CIDRRange>& inner);

// Non-empty, and every text a full-length prefix (/32, /128).
bool allHostPrefixes(const std::vector<std::string>& nets);

}  // namespace zyt::diagnostics
