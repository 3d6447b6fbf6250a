#pragma once
// The outputs of a threat refresh: the resolver include, the address table
// `inet zyt_threat`, the URL list and the statistics file; and the loop that
// starts refreshes.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "inspection/threat_names.h"
#include "platform/error.h"
#include "platform/json.h"

namespace zyt::inspection {

inline constexpr const char* kThreatDomainsFile = "/etc/unbound/zyt-threat-domains.conf";
inline constexpr const char* kThreatDir = "/var/lib/zyt/threat-intel";
inline constexpr const char* kThreatURLFile = "/var/lib/zyt/threat-intel/malicious-urls.txt";
inline constexpr const char* kThreatStatsFile = "/var/lib/zyt/threat-intel/stats.json";
inline constexpr const char* kThreatNftScratch = "/tmp/zyt-threat.nft";

struct ThreatStats {
  int64_t total_domains = 0;
  int64_t total_ips = 0;
  int64_t total_urls = 0;
  int64_t blocks_today = 0;
  json::Time last_refresh;
  json::Slice<std::string> top_blocked;

  static constexpr std::string_view jsonName = "ThreatStats";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("total_domains", &ThreatStats::total_domains),
                      field("total_ips", &ThreatStats::total_ips),
                      field("total_urls", &ThreatStats::total_urls),
                      field("blocks_today", &ThreatStats::blocks_today),
                      field("last_refresh", &ThreatStats::last_refresh),
                      field("top_blocked", &ThreatStats::top_blocked, json::kOmitEmpty)};
  }
};

using StringSet = TextSet;

// Dotted IPv4 with an optional "/prefix" (none reads as /32): four parts
// 0-255 without leading zeros, a decimal prefix of at most 32. The address
// comes back masked to the prefix. The one test of an address bound for nft.
bool parseIPv4Net(std::string_view text, uint32_t& addr, int& prefix);

struct IPv4Net {
  uint32_t addr = 0;  // masked to the prefix
  int prefix = 0;
};
// IPv4 networks shortest prefix first, with every entry inside an earlier
// one (duplicates too) dropped. IPv6 and unparsable entries are left out.
std::vector<IPv4Net> mergeNets(const StringSet& entries);
// The same networks in canonical text.
std::vector<std::string> mergeCIDRs(const StringSet& entries);

// The include is swapped in by rename and judged by unbound-checkconf; a
// refused file is taken back out and the previous one stays.
Error writeUnboundThreatFile(const StringSet& domains);
// The texts are made piece by piece into a std::string or a FileSink.
template <class Out>
void unboundThreatText(const StringSet& domains, Out& out);
// Deletes the table, then loads it from the set unless nothing remains.
Error writeNftThreatTable(const StringSet& addresses);
template <class Out>
void nftThreatText(const std::vector<IPv4Net>& networks, Out& out);
Error writeURLFile(const StringSet& urls);

void writeThreatStats(const ThreatStats& stats);
// Never fails: what is missing reads as zero; blocks_today adds the packets
// of the table's drop rules.
ThreatStats readThreatStats();

void startThreatIntelTicker();

}  // namespace zyt::inspection

ZYT_JSON_EXTERN(zyt::inspection::ThreatStats);
