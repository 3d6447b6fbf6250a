#pragma once
// The kernel's interface table read over rtnetlink: links and their
// addresses, as a dump of the moment (no cache, no state).
#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/netaddr.h"

namespace zyt {

struct KernelAddr {
  uint32_t index = 0;
  int prefix = 0;
  bool inet4 = false;  // reported by the kernel as AF_INET
  net::IP ip;
};

struct KernelLink {
  uint32_t index = 0;
  unsigned flags = 0;  // IFF_* of <net/if.h>
  std::string name;
};

// One NETLINK_ROUTE dump request of `type` (RTM_GETLINK, RTM_GETADDR, ...);
// `onMessage` sees every reply message. False when the socket fails or the
// kernel answers with an error.
bool netlinkDump(uint16_t type, const std::function<void(const nlmsghdr*)>& onMessage);

// Every address, grouped per interface index, each one's IPv4 addresses
// before its IPv6 ones in the kernel's order. Nothing when the dump fails.
std::optional<std::vector<KernelAddr>> kernelAddrs();

// Every link in index order. Nothing when the dump fails.
std::optional<std::vector<KernelLink>> kernelLinks();

// The nftables ruleset's generation in this process's network namespace:
// every committed change of any table moves it (a check, a listing, a
// packet filling a set or an element timing out does not). With the namespace's cookie, so that a
// value from another namespace never passes for this one's.
struct RulesetGeneration {
  uint64_t netns = 0;
  uint32_t id = 0;
  bool operator==(const RulesetGeneration&) const = default;
};
// Nothing when the kernel cannot be asked.
std::optional<RulesetGeneration> nftRulesetGeneration();

// A digest of the inet tables `names` as the kernel holds them (the tables,
// their chains, rules, sets with their elements, objects and flowtables),
// their running state left out: counters, quota used, connection counts,
// last-seen times and element expiry. Equal digests, the same tables; a
// table that is not there counts as that. The elements of each set have a
// digest of their own, so that a commit of elements alone (a sign-in)
// tells which sets it touched.
struct TablesDigest {
  std::string structure;  // everything but the sets' elements
  // By table and set name, every named set of the tables; an anonymous
  // one's elements are fixed with it, so the structure stands for them.
  std::map<std::pair<std::string, std::string>, std::string> elements;
  // The sets whose elements time out or that packets fill: their contents
  // change with no commit, so no digest taken earlier stands for them.
  std::set<std::pair<std::string, std::string>> live;
  bool operator==(const TablesDigest&) const = default;
};
// Nothing when the kernel cannot be asked or a dump was cut by a change. A
// commit between two dumps is not seen: a caller brackets the call with
// nftRulesetGeneration.
std::optional<TablesDigest> nftTablesDigest(const std::vector<std::string>& names);

}  // namespace zyt
