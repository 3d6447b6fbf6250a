#pragma once
// Routes of the release-update status and check.
#include "core/api.h"

namespace zyt::system {

// Any method: the status, its installed version read afresh.
api::Result handleUpdatesStatus(const api::Request& req);
// POST: one manifest check; 502 with the check's error.
api::Result handleUpdatesCheck(const api::Request& req);

// POST: the install in the background, 202 at once.
api::Result handleUpdatesApply(const api::Request& req);
api::Result handleUpdatesHistory(const api::Request& req);
// POST: moves the ".prev" items back and schedules the restart.
api::Result handleUpdatesRollback(const api::Request& req);

}  // namespace zyt::system
