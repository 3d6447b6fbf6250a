#pragma once
// Threat-intelligence feeds: the built-in sources, the feed formats, the
// allowlist tests and the refresh run that turns the enabled feeds and the
// blocklist into the three outputs of threat_outputs.h.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/threat_intel_config.h"
#include "inspection/threat_names.h"
#include "platform/error.h"

namespace zyt::inspection {

// Held for a whole refresh run (rank 2, platform/guarded.h).
extern std::mutex threatLock;

std::vector<ThreatFeed> defaultThreatFeeds();
std::vector<std::string> defaultThreatAllowlist();

// Contains "/" or exactly three "."; anything else is taken for a domain.
bool looksLikeIPorCIDR(std::string_view text);
// True when a parent of `domain` (one or more leading labels dropped) is in
// the set; the caller tests the exact name itself. Each parent is looked up
// by view, so a million names cost no copies; the set is a NameSet or a
// TextSet.
using NameSet = std::set<std::string, std::less<>>;
template <class Set>
bool isAllowedSubdomain(std::string_view domain, const Set& allowed) {
  if (allowed.empty()) return false;
  for (size_t pos = domain.find('.'); pos != std::string_view::npos;
       pos = domain.find('.', pos + 1)) {
    if (allowed.count(domain.substr(pos + 1)) != 0) return true;
  }
  return false;
}
std::string domainFromURL(std::string_view url);

// What the resolver, nft and the IDS engine may be given: labels of 1-63
// letters, digits, "-" or "_", at least two of them, 253 bytes at most.
bool validThreatDomain(std::string_view name);
// A URL line with no blank or control character.
bool validThreatURL(std::string_view url);
// Entries of a list setting: a domain as above, or made of address characters.
bool validThreatListEntry(std::string_view entry);

struct ParsedFeed {
  TextList domains;
  TextList addresses;
  TextList urls;
};

// Parses a body by format; an unknown format fails "unsupported format F".
Error parseFeedBody(std::string_view format, std::string_view body, ParsedFeed& out);

// The allowlist split into domains and addresses, lower-cased and trimmed.
struct ThreatAllowlist {
  TextSet domains;
  TextSet addresses;
};
ThreatAllowlist splitAllowlist(const std::vector<std::string>& list);

// The working sets of one refresh run.
struct ThreatSets {
  TextSet domains;
  TextSet addresses;
  TextSet urls;
};
// Adds what the allowlist lets through; entries that may not be written are
// left out and counted in the result. Each list of `parsed` is released once
// taken in, so that a large feed is not held twice.
size_t addFeedEntries(ParsedFeed& parsed, const ThreatAllowlist& allowed, ThreatSets& sets);

struct FetchedFeed {
  ParsedFeed parsed;
  int64_t bytes = 0;
  Error error;
};
FetchedFeed fetchAndParseFeed(const ThreatFeed& feed);

// One refresh run; does nothing while threat intelligence is off.
Error refreshAllThreatFeeds();

Error seedDefaultThreatIntel();

}  // namespace zyt::inspection
