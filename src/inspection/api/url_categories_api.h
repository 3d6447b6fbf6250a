#pragma once
// "/api/firewall/url-categories" (GET, PUT) and its "/refresh" (POST). The
// category script runs after the reply; once it ends the Squid include is
// regenerated, so a newly enabled category and refreshed lists reach Squid.
#include "core/api.h"

namespace zyt::inspection {

api::Result handleURLCategoriesGET(const api::Request& req);
api::Result handleURLCategoriesPUT(const api::Request& req);
api::Result handleURLCategoryRefresh(const api::Request& req);

}  // namespace zyt::inspection
