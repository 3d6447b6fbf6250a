#pragma once
// "/api/filter/recent-blocks" (any method; "range" and "limit" in the query)
// and "/api/filter/favicon" (any method; "domain"): the merged block feed and
// site icons kept in a file cache for 14 days.
#include <string>

#include "core/api.h"

namespace zyt::inspection {

api::Result handleRecentBlocks(const api::Request& req);
api::Result handleFavicon(const api::Request& req);

// Where icons come from; tests point it at a server of their own.
struct FaviconSource {
  std::string url = "https://www.google.com/s2/favicons";  // "?domain=D&sz=32" is added
  std::string caFile;                                      // empty: the system's roots
};
FaviconSource& faviconSource();

}  // namespace zyt::inspection
