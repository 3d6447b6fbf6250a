#pragma once
// Named nftables sets for aliases, and the address arithmetic behind them:
// address lists are reduced to the minimal sorted CIDR list before they are
// written, because nft refuses overlapping intervals in a set.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/model/firewall_v2.h"
#include "firewall/model/object_records.h"
#include "platform/error.h"

namespace zyt::firewall {

// An address as its 16-byte form read big-endian; IPv4 in its IPv4-mapped
// form (hi 0, the address in the low 32 bits of lo).
struct uint128 {
  uint64_t hi = 0;
  uint64_t lo = 0;

  std::array<uint8_t, 16> toBytes() const;
  bool less(const uint128& o) const { return hi < o.hi || (hi == o.hi && lo < o.lo); }
  bool isMax() const { return hi == ~uint64_t{0} && lo == ~uint64_t{0}; }
  uint128 add1() const;  // the maximum wraps to zero
  bool operator==(const uint128&) const = default;
};

uint128 u128FromBytes(const uint8_t b[16]);
// start with its lowest `bits` bits (0..128) set to one.
uint128 blockEnd(const uint128& start, int bits);

// An inclusive address range.
struct rng {
  uint128 lo;
  uint128 hi;
};

// Per render: aliases whose reduced contents are equal share the set written
// for the first of them.
struct aliasSetDedup {
  // element type, a zero byte, the reduced elements joined by "," → set written
  std::map<std::string, std::string> byContent;
  // set not written → the written set with the same contents
  std::map<std::string, std::string> alias;

  std::string resolve(const std::string& setName) const;
};

inline constexpr size_t kInlineSetElementsMax = 500;
inline constexpr int64_t kLargeSetMinSize = 131072;
inline constexpr size_t kSetElementsPerCommand = 1000;

// "alias_<name>_v4" / "alias_<name>_v6"; `suffix` is "v4" or "v6".
std::string addrSetName(std::string_view aliasName, std::string_view suffix);
// "ports_<name>".
std::string portSetName(std::string_view aliasName);

// Appends the alias's IPv4 set, then its IPv6 set, each only when it has
// members. `entries` are the alias's effective entries, resolved by the
// caller (FQDN answers, geo files). Sets above 500 elements are declared with
// a size and filled by commands added to `deferred`, to be written after the
// table. An alias whose name cannot appear in a ruleset is logged and skipped.
void renderAddressAliasSetsDedup(std::string& out, std::vector<std::string>& deferred,
                                 aliasSetDedup& dedup, const objects::Alias& alias,
                                 const std::vector<std::string>& entries);
// The same with the entries as the record writes them (host and network
// aliases, whose entries need no resolving).
void renderAddressAliasSetsDedup(std::string& out, std::vector<std::string>& deferred,
                                 aliasSetDedup& dedup, const objects::Alias& alias);

// Appends the port set of a "port" alias when it has usable entries.
void renderPortAliasSet(std::string& out, const objects::Alias& alias);

// Port entries as a set accepts them: merged where they overlap or touch,
// sorted, "80" or "8000-8080". A reversed range counts as written the other
// way round; anything that is not a port 1-65535 or a range of two is dropped.
std::vector<std::string> reducePortEntries(const std::vector<std::string>& entries);

struct AddrFamilies {
  std::vector<std::string> v4;  // IPv4, IPv4-mapped IPv6 included
  std::vector<std::string> v6;
};
// Sorts entries by the family of the address before any "/"; entries kept as
// written, unparsable ones dropped.
AddrFamilies splitAddrEntries(const std::vector<std::string>& entries);

// The minimal sorted list of CIDR blocks covering exactly the addresses of
// the entries (bare addresses count as hosts; unparsable entries are
// dropped). A list with any IPv6 entry that is not IPv4-mapped is reduced at
// 128 bits, otherwise at 32 bits, IPv4-mapped entries in their IPv4 form.
std::vector<std::string> dedupeOverlapCIDRs(const std::vector<std::string>& entries);

// Covers lo..hi (in the mapped form for IPv4) with the fewest aligned blocks.
std::vector<std::string> rangeToCIDRs(const uint128& lo, const uint128& hi, bool ipv6);
// Zero bits at the low end, looking only at bytes base/8..15, at most `maximum`.
int trailingZeros128(const uint128& value, int base, int maximum);
// "a.b.c.d/p" from bytes 12..15, or the RFC 5952 text and "/p"; an
// IPv4-mapped address in an IPv6 list keeps its "::ffff:a.b.c.d" form.
std::string formatCIDR(int prefix, bool ipv6, const std::array<uint8_t, 16>& addr);

// The two built-in aliases the system fills at run time.
bool aliasIsLegitimatelyEmpty(std::string_view name);

// Logs the address aliases named by enabled rules that currently resolve to
// nothing; never fails.
Error validateAliasesResolvable(const std::vector<FirewallRuleV2>& rules,
                                const std::vector<objects::Alias>& aliases);

}  // namespace zyt::firewall
