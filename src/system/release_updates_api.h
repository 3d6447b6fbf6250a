#pragma once
// Routes of the release-update status and check.
#include <vector>

#include "core/api.h"
#include "core/router.h"

namespace zyt::lifecycle {

// Any method: the status, its installed version read afresh.
api::Result handleUpdatesStatus(const api::Request& req);
// POST: one manifest check; 502 with the check's error.
api::Result handleUpdatesCheck(const api::Request& req);

std::vector<core::Route> releaseUpdateRoutes();

}  // namespace zyt::lifecycle
