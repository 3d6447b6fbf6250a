#pragma once
// Address arithmetic on 128-bit numbers and the reduction of address lists to
// the minimal sorted list of CIDR blocks, as nft's interval sets need them
// (they refuse overlapping elements). Lists run to millions of entries (URL
// tables, threat feeds), so the reduction is written for speed.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zyt {

// An address ("203.0.113.7", "2001:db8::1") or a network ("10.0.0.0/8"), as
// address lists hold them.
bool isAddressOrNetwork(std::string_view text);

// An address as its 16-byte form read big-endian; IPv4 in its IPv4-mapped
// form (hi 0, the address in the low 32 bits of lo).
struct Uint128 {
  uint64_t hi = 0;
  uint64_t lo = 0;

  std::array<uint8_t, 16> toBytes() const;
  bool less(const Uint128& o) const { return hi < o.hi || (hi == o.hi && lo < o.lo); }
  bool isMax() const { return hi == ~uint64_t{0} && lo == ~uint64_t{0}; }
  Uint128 add1() const;  // the maximum wraps to zero
  bool operator==(const Uint128&) const = default;
};

Uint128 u128FromBytes(const uint8_t b[16]);
// start with its lowest `bits` bits (0..128) set to one.
Uint128 blockEnd(const Uint128& start, int bits);

// An inclusive address range.
struct AddressRange {
  Uint128 lo;
  Uint128 hi;
};

// The minimal sorted list of CIDR blocks covering exactly the addresses of
// the entries (bare addresses count as hosts; unparsable entries are
// dropped). A list with any IPv6 entry that is not IPv4-mapped is reduced at
// 128 bits, otherwise at 32 bits, IPv4-mapped entries in their IPv4 form.
std::vector<std::string> dedupeOverlapCIDRs(const std::vector<std::string>& entries);
// The same reduction for lists too large to copy into strings: each block is
// handed to `emit` in order, its text valid only during the call.
void reduceCIDRs(std::span<const std::string_view> entries,
                 const std::function<void(std::string_view)>& emit);

// Covers lo..hi (in the mapped form for IPv4) with the fewest aligned blocks.
std::vector<std::string> rangeToCIDRs(const Uint128& lo, const Uint128& hi, bool ipv6);
// Zero bits at the low end, looking only at bytes base/8..15, at most `maximum`.
int trailingZeros128(const Uint128& value, int base, int maximum);
// "a.b.c.d/p" from bytes 12..15, or the RFC 5952 text and "/p"; an
// IPv4-mapped address in an IPv6 list keeps its "::ffff:a.b.c.d" form.
std::string formatCIDR(int prefix, bool ipv6, const std::array<uint8_t, 16>& addr);

}  // namespace zyt
