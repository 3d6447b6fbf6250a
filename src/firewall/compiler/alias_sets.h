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

#include "model/firewall_v2.h"
#include "model/object_records.h"
#include "platform/cidr.h"
#include "platform/error.h"

namespace zyt::firewall {

// The address arithmetic and reduction live in the platform layer.
using zyt::blockEnd;
using zyt::dedupeOverlapCIDRs;
using zyt::formatCIDR;
using zyt::rangeToCIDRs;
using zyt::AddressRange;
using zyt::trailingZeros128;
using zyt::u128FromBytes;
using zyt::Uint128;

// Per render: aliases whose reduced contents are equal share the set written
// for the first of them.
struct AliasSetDedup {
  // element type, a zero byte, the reduced elements joined by ", " → set written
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
                                 AliasSetDedup& dedup, const objects::Alias& alias,
                                 const std::vector<std::string>& entries);
// The same with the entries as the record writes them (host and network
// aliases, whose entries need no resolving).
void renderAddressAliasSetsDedup(std::string& out, std::vector<std::string>& deferred,
                                 AliasSetDedup& dedup, const objects::Alias& alias);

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
// The same as views into `entries`.
struct AddrFamilyViews {
  std::vector<std::string_view> v4;
  std::vector<std::string_view> v6;
};
AddrFamilyViews splitAddrEntryViews(const std::vector<std::string>& entries);

// The two built-in aliases the system fills at run time.
bool aliasIsLegitimatelyEmpty(std::string_view name);

// Logs the address aliases named by enabled rules that currently resolve to
// nothing; never fails.
void validateAliasesResolvable(const std::vector<FirewallRuleV2>& rules,
                               const std::vector<objects::Alias>& aliases);

}  // namespace zyt::firewall
