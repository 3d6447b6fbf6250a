#pragma once
// "/api/filter/...": the DNS content filter's block lists, its category
// selection, the status view and the runs of the image's two scripts.
#include "core/api.h"

namespace zyt::inspection {

api::Result handleFilterListsGET(const api::Request& req);
api::Result handleFilterListsPUT(const api::Request& req);
api::Result handleFilterApply(const api::Request& req);              // POST
api::Result handleFilterStatus(const api::Request& req);             // any method
api::Result handleFilterCategoriesGET(const api::Request& req);
api::Result handleFilterCategoriesPUT(const api::Request& req);
api::Result handleFilterCategoriesRefresh(const api::Request& req);  // POST

}  // namespace zyt::inspection
