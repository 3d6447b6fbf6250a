#pragma once
// URL-table aliases: block lists of addresses published at an http(s) URL,
// downloaded at creation, on a manual refresh and every 6 hours. The alias's
// first entry is the URL, the rest are the addresses of the last download;
// rendering reads only those stored entries.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/object_records.h"
#include "platform/error.h"

namespace zyt::objects {

inline constexpr const char* kURLCacheDir = "/var/lib/zyt/aliases/url-cache";
inline constexpr size_t kURLTableMaxBytes = 8 << 20;

// How a download is made; tests shorten the deadline and trust their own CA.
struct URLTableFetchSettings {
  std::chrono::milliseconds deadline{30000};
  std::string caFile;  // empty: the system's roots
};
void setURLTableFetchSettingsForTest(URLTableFetchSettings settings);

// The token of one list line: blanks trimmed, "#" and ";" comments cut, the
// first field kept when it is an address or a network.
bool parseURLTableLine(std::string_view line, std::string& token);

// One download: the accepted tokens in list order (none is a success here).
// The body read is kept in the cache file of the alias name; a name that does
// not match the alias-name pattern is refused before anything is fetched, so
// it never becomes a path. A body cut at 8 MiB loses its last, partial line.
Error fetchURLTable(const std::string& url, const std::string& aliasName,
                    std::vector<std::string>& tokens);

// For a "url_table" alias with a URL: downloads it and, on success, makes the
// entries the URL followed by the tokens; `count` is the number of tokens.
// A failure leaves the alias as it was.
Error populateURLTable(Alias& alias, size_t& count);

// The background refresh: downloads every URL table of the saved section
// without holding the configuration lock, then stores the new entries of each
// alias by id in one update cycle (an alias deleted or given another URL
// meanwhile is left alone). Saves and runs `reapply` when some alias's
// entries changed; returns how many did (0 when the save failed).
size_t refreshURLTablesOnce(const std::function<void()>& reapply);

// The background loop: one refresh at once, then one per 6-hour tick.
void startURLTableTicker(std::function<void()> reapply);

}  // namespace zyt::objects
