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
// The save's refusals (400 texts).
Error validateThreatIntel(const ThreatIntelConfig& cfg);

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

// Takes the entries of a feed body in the order they are parsed. A domain
// comes lower-cased and without its final dot, in a view that lasts only for
// the call; addresses and URLs are views into the body.
class FeedEntries {
 public:
  enum Kind : unsigned { kDomains = 1, kAddresses = 2, kURLs = 4 };
  virtual ~FeedEntries() = default;
  // Said once before the entries: the kinds a body of `lines` lines and
  // `bytes` bytes can give.
  virtual void expect(unsigned /*kinds*/, size_t /*lines*/, size_t /*bytes*/) {}
  virtual void domain(std::string_view name) = 0;
  virtual void address(std::string_view text) = 0;
  virtual void url(std::string_view url) = 0;
  // Said once after the last entry, while the body is still there.
  virtual void finish() {}
};

// Parses a body by format; an unknown format fails "unsupported format F"
// before any entry.
Error parseFeedBody(std::string_view format, std::string_view body, FeedEntries& out);

// Adds a feed's entries to the working sets as they are parsed, so that a
// large feed is never held as a list: what the allowlist lets through, less
// entries that may not be written, which are counted. Entries still pending
// point into the body until finish.
class FeedFilter final : public FeedEntries {
 public:
  FeedFilter(const ThreatAllowlist& allowed, ThreatSets& sets);
  void expect(unsigned kinds, size_t lines, size_t bytes) override;
  void domain(std::string_view name) override;
  void address(std::string_view text) override;
  void url(std::string_view url) override;
  // Every entry taken so far is in the sets.
  void finish() override;
  // Entries parsed, before the allowlist; entries left out as invalid.
  size_t entries() const { return entries_; }
  size_t invalid() const { return invalid_; }

 private:
  const ThreatAllowlist& allowed_;
  ThreatSets& sets_;
  TextSet::Batch domains_;
  TextSet::Batch addresses_;
  TextSet::Batch urls_;
  size_t entries_ = 0;
  size_t invalid_ = 0;
};

struct FetchedFeed {
  int64_t bytes = 0;
  Error error;
};
// Downloads a feed and parses it into `out`, which gets nothing on failure.
// The body is kept in a scratch file and read through a mapping.
FetchedFeed fetchAndParseFeed(const ThreatFeed& feed, FeedEntries& out);

// One refresh run; does nothing while threat intelligence is off.
Error refreshAllThreatFeeds();

Error seedDefaultThreatIntel();

}  // namespace zyt::inspection
