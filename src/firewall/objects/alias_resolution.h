#pragma once
// The effective addresses of aliases: FQDN aliases resolved in the background
// against fixed public resolvers, geo aliases expanded from country files.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/model/object_records.h"
#include "platform/error.h"

namespace zyt::objects {

// Upstream resolvers of FQDN aliases, tried in this order. The appliance's own
// resolver is bypassed so that names it blocks still resolve here.
inline const std::vector<std::string> fqdnUpstreamDNS = {"1.1.1.1:53", "8.8.8.8:53", "9.9.9.9:53"};

// Alias name -> addresses of its last refresh. An alias refreshed to nothing
// maps to an empty list; a never refreshed one has no member. Members are
// never removed while the process runs.
struct FqdnCache {
  std::map<std::string, std::vector<std::string>> resolved;
};
extern FqdnCache fqdnCache;
extern std::mutex fqdnCacheMu;

// Called when some FQDN alias resolves for the first time; bound once at start
// to the quiet re-apply. Left empty, the recovery only logs.
extern std::function<void()> fqdnRecoveryReapply;

// Resolves every non-blank name of one alias, the names in parallel, each
// within 2 seconds; failures are logged and contribute nothing. Slots in entry
// order.
std::vector<std::string> resolveOneFQDNSkip(const Alias& alias);

// Re-resolves every "fqdn" alias of the saved configuration into the cache,
// holding the cache lock throughout. Returns the number of addresses stored.
int64_t refreshFQDNs();

// Re-resolves the first "fqdn" alias of that name; the lock is held only to
// store. Unknown name: 0, nothing changed.
int64_t refreshFQDN(const std::string& name);

// Names whose cached list is not empty.
std::set<std::string> nonEmptyFQDNAliases();

// The background step: refresh, then re-apply when an alias resolved for the
// first time.
int64_t refreshFQDNsAndRecover();

// Names non-empty now that were not in `before`, sorted; when there are any,
// logs them and calls fqdnRecoveryReapply.
std::vector<std::string> recoverFQDNRefusals(const std::set<std::string>& before);

// Starts the background loop: one step at once, then one per 60-second tick.
void startFQDNTicker();

// The clock of a ticker loop; empty members mean the steady clock.
struct TickerClock {
  using Time = std::chrono::steady_clock::time_point;
  std::function<Time()> now;
  std::function<void(Time)> sleepUntil;
};

// Runs `step` at once and then at every tick due `period` apart from the
// start. A tick that falls due while a step runs is delivered once when the
// step ends; the ticks after it that fell due meanwhile are dropped, and the
// grid stays the original one. Returns when `stop` says so before a step.
void runTicker(std::chrono::steady_clock::duration period, const std::function<void()>& step,
               const std::function<bool()>& stop, const TickerClock& clock = {});

// The effective entries of any alias: FQDN-resolved, country-expanded or as
// stored. Entries found are returned in `out` also when an error is reported.
Error resolvedAliasEntriesErr(const Alias& alias, std::vector<std::string>& out);
std::vector<std::string> resolvedAliasEntries(const Alias& alias);

// 1-253 bytes of ASCII letters, digits, "-" and ".", with at least one dot, no
// dot at either end and no label beginning or ending with "-".
bool looksLikeFQDN(std::string_view text);

// Two ASCII letters; when country files are installed, also one of theirs.
bool looksLikeCountryCode(std::string_view text);

}  // namespace zyt::objects
