#pragma once
// Names of FQDN aliases that enabled block or reject rules name are made to
// answer NXDOMAIN in the appliance's resolver, through an include file of its
// configuration that is regenerated on every firewall save and apply.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/outcome.h"

#include "model/firewall_v2.h"

namespace zyt::objects {

// The resolver include file (a system path).
inline constexpr std::string_view fqdnAliasDnsBlockFile = "/etc/unbound/zyt-fqdn-alias-block.conf";

// The domain of the release update server: never blocked, nor any name below
// it.
inline constexpr std::string_view updateServiceDomain = "updates.zyt-os.example";

// Lower-case, trimmed entries of the FQDN aliases that enabled "block" and
// "reject" rules name as source or destination.
std::set<std::string> collectFqdnBlockDomainsForTest(const firewall::FirewallConfigV2& cfg);

// The names the current block file holds, in file order; none when it cannot
// be read.
std::vector<std::string> readFqdnBlockedDomains();

// Drops each name's zone from the running resolver; each failure is logged
// and named in `steps`.
void flushUnboundZones(const std::vector<std::string>& names, Steps& steps);

// Rewrites the block file for `cfg`, checks and reloads the resolver, and
// flushes the names no longer blocked. No failure stops the caller's
// action: each is logged and named in the steps returned. Calls are
// serialised.
Steps applyFqdnAliasDnsBlocks(const firewall::FirewallConfigV2& cfg);

}  // namespace zyt::objects
