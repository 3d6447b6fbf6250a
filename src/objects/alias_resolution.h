#pragma once
// The effective addresses of aliases: FQDN aliases resolved in the background
// against fixed public resolvers, geo aliases expanded from country files.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/object_records.h"
#include "platform/error.h"
#include "platform/guarded.h"

namespace zyt::objects {

// The resolution cache: alias name -> addresses of its last refresh. An alias
// refreshed to nothing maps to an empty list; a never refreshed one has no
// member. Members are never removed while the process runs, except by the
// test hooks below.
using FqdnCacheMembers = std::map<std::string, std::vector<std::string>>;

// A copy of the whole cache, taken under its lock.
FqdnCacheMembers fqdnCacheSnapshot();
// Sets, removes one and removes every member; for tests that need an alias
// resolved or never resolved without a DNS query.
void storeFqdnCacheMember(const std::string& alias, std::vector<std::string> ips);
void eraseFqdnCacheMember(const std::string& alias);
void clearFqdnCache();
// Holds the cache's lock until the result goes, as a refresh does across its
// lookups (tests).
Guarded<FqdnCacheMembers>::Locked holdFqdnCacheForTest();

// What the recovery asks of the firewall, installed once at start before the
// FQDN loop starts; tests install fakes and clear them.
struct FqdnRecovery {
  // Called when some FQDN alias resolves for the first time: the quiet
  // re-apply. Left empty, the recovery only logs.
  std::function<void()> reapply;
};
void setFqdnRecovery(FqdnRecovery r);

// Resolves every non-blank name of one alias, the names in parallel, each
// within 2 seconds; failures are logged and contribute nothing. Slots in entry
// order.
std::vector<std::string> resolveOneFQDNSkip(const Alias& alias);

// Re-resolves every "fqdn" alias of the saved configuration into the cache,
// holding the cache lock throughout. Returns the number of addresses stored.
int64_t refreshFQDNs();
// The same over the aliases of a configuration the caller has just read.
int64_t refreshFQDNs(const std::vector<Alias>& aliases);

// Re-resolves the first "fqdn" alias of that name; the lock is held only to
// store. Unknown name: 0, nothing changed.
int64_t refreshFQDN(const std::string& name);

// Names whose cached list is not empty.
std::set<std::string> nonEmptyFQDNAliases();

// The background step: refresh, then re-apply when an alias resolved for the
// first time.
int64_t refreshFQDNsAndRecover();

// Names non-empty now that were not in `before`, sorted; when there are any,
// logs them and calls the installed FqdnRecovery::reapply.
std::vector<std::string> recoverFQDNRefusals(const std::set<std::string>& before);

// Starts the background loop: one step at once, then one per 60-second tick.
void startFQDNTicker();

// The effective entries of any alias: FQDN-resolved, country-expanded or as
// stored. Entries found are returned in `out` also when an error is reported.
Error resolvedAliasEntriesErr(const Alias& alias, std::vector<std::string>& out);
std::vector<std::string> resolvedAliasEntries(const Alias& alias);
// The same, taking entries used as stored out of `alias` instead of copying
// them: for a caller that reads them nowhere else.
std::vector<std::string> takeResolvedAliasEntries(Alias& alias);

// 1-253 bytes of ASCII letters, digits, "-" and ".", with at least one dot, no
// dot at either end and no label beginning or ending with "-".
bool looksLikeFQDN(std::string_view text);

// Two ASCII letters; when country files are installed, also one of theirs.
bool looksLikeCountryCode(std::string_view text);

}  // namespace zyt::objects
