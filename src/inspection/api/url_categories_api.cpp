#include "inspection/api/url_categories_api.h"

#include <fmt/core.h>

#include "inspection/dns_filter.h"
#include "inspection/filter_scripts.h"
#include "inspection/url_categories.h"
#include "platform/log.h"
#include "platform/tasks.h"
#include "platform/json_value.h"

namespace zyt::inspection {

namespace {

// The GET reply and the PUT body.
struct CategoriesDoc {
  std::vector<URLCategory> categories;

  static constexpr std::string_view jsonName = "categoriesDoc";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("categories", &CategoriesDoc::categories)};
  }
};

bool inCatalog(std::string_view id) {
  for (const auto& c : urlCategoryCatalog()) {
    if (c.id == id) return true;
  }
  return false;
}

// `failurePrefix` names the route in the log line of a failed script.
void startCategoryRun(std::string failurePrefix) {
  spawnTask("url-categories", [failurePrefix = std::move(failurePrefix)] {
    const RunResult r = runFilterScript(kFilterCategoriesScript);
    if (r.error) {
      logRaw(fmt::format("[url-categories] {}: {}\n{}\n", failurePrefix, r.error.message(), r.out));
    }
    if (auto err = regenerateSquidCategories()) {
      logRaw(fmt::format("[url-categories] squid regen: {}\n", err.message()));
    }
  });
}

}  // namespace

api::Result handleURLCategoriesGET(const api::Request&) {
  return api::Reply::json(200, CategoriesDoc{loadCategoriesWithCounts()});
}

api::Result handleURLCategoriesPUT(const api::Request& req) {
  const auto body = req.decode<CategoriesDoc>();
  std::vector<std::string> ids;
  for (const auto& row : body.categories) {
    if (row.enabled && inCatalog(row.id)) ids.push_back(row.id);
  }
  if (auto err = writeEnabledCategories(ids)) return api::internal(err.message());
  startCategoryRun("script failed");
  json::Value reply = json::Value::object();
  reply["saved"] = true;
  reply["refresh"] = "started";
  return api::Reply::json(200, reply);
}

api::Result handleURLCategoryRefresh(const api::Request&) {
  startCategoryRun("refresh script failed");
  json::Value reply = json::Value::object();
  reply["refresh"] = "started";
  return api::Reply::json(202, reply);
}

}  // namespace zyt::inspection
