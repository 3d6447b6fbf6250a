#pragma once
// URL categories enforced by Squid: the fixed catalogue, the counts of the
// lists the image's category script downloads, and the Squid include that
// denies every enabled category whose list exists.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace zyt::inspection {

struct URLCategory {
  std::string id, name, description, severity;
  bool enabled = false;
  int64_t domain_count = 0;
  std::string last_refresh;

  static constexpr std::string_view jsonName = "URLCategory";
  static constexpr auto jsonFields() {
    using json::field;
    using R = URLCategory;
    return json::Fields{field("id", &R::id),
                      field("name", &R::name),
                      field("description", &R::description),
                      field("severity", &R::severity),
                      field("enabled", &R::enabled),
                      field("domain_count", &R::domain_count),
                      field("last_refresh", &R::last_refresh, json::kOmitEmpty)};
  }
};

const std::vector<URLCategory>& urlCategoryCatalog();
std::string categoryListPath(std::string_view id);
inline constexpr const char* kSquidCategoriesConf = "/etc/squid/conf.d/zyt-categories.conf";

// Lines that, trimmed, are neither empty nor comments; 0 without a file. A
// line of 8 MiB or more ends the count.
int64_t countLines(const std::string& path);
std::vector<URLCategory> loadCategoriesWithCounts();
std::vector<std::string> loadEnabledCategoryIDs();

// The include's text for the enabled ids (catalogue order, lists that exist).
std::string renderSquidCategoriesConf(const std::vector<std::string>& enabledIDs);
Error writeSquidCategoriesConf();
// The include, then "squid -k reconfigure" (Squid reads the lists only then).
Error regenerateSquidCategories();

}  // namespace zyt::inspection

ZYT_JSON_EXTERN(zyt::inspection::URLCategory);
