#pragma once
// One time-ordered feed of what the appliance blocked recently, merged from
// the resolver's, the kernel's, SSH's and fail2ban's journal lines and the
// tail of the proxy's access log.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace zyt::inspection {

struct RecentBlock {
  std::string When, Source, Kind, Detail;

  static constexpr std::string_view jsonName = "recentBlock";
  static constexpr auto jsonFields() {
    using json::field;
    using R = RecentBlock;
    return json::Fields{field("when", &R::When), field("source", &R::Source),
                      field("kind", &R::Kind), field("detail", &R::Detail)};
  }
};

// Unix seconds of a time stamp that did not read: sorts after every real
// one and reads as a very old age.
inline constexpr int64_t kZeroTime = -62135596800;

struct StampedBlock {
  RecentBlock block;
  int64_t at = kZeroTime;
};

std::pair<std::string, std::string> extractSrcDst(std::string_view line);
void sortStampedDesc(std::vector<StampedBlock>& entries);

// The feed's parsers, one per source; each appends its entries.
void resolverBlocks(std::string_view journal, std::vector<StampedBlock>& out);
void kernelBlocks(std::string_view journal, std::vector<StampedBlock>& out);
void sshBlocks(std::string_view journal, std::vector<StampedBlock>& out);
void banBlocks(std::string_view journal, std::vector<StampedBlock>& out);
void proxyBlocks(const std::string& accessLog, std::vector<StampedBlock>& out);

// Everything for a journal start ("1 hour ago", ...), newest first, at most
// `limit` entries.
std::vector<RecentBlock> collectRecentBlocks(const std::string& since, size_t limit);

}  // namespace zyt::inspection

ZYT_JSON_EXTERN(zyt::inspection::RecentBlock);
