#pragma once
// "/api/filter/...": the DNS content filter's block lists, its category
// selection, the status view and the runs of the image's two scripts.
#include "core/api.h"

namespace zyt::inspection {

api::Result handleFilterLists(const api::Request& req);              // GET, PUT
api::Result handleFilterApply(const api::Request& req);              // POST
api::Result handleFilterStatus(const api::Request& req);             // any method
api::Result handleFilterCategories(const api::Request& req);         // GET, PUT
api::Result handleFilterCategoriesRefresh(const api::Request& req);  // POST

}  // namespace zyt::inspection
