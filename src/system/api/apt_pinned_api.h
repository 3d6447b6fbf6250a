#pragma once
// Routes of the pinned package view, its apply and its history.
#include <vector>

#include "core/api.h"
#include "core/router.h"

namespace zyt::system {

api::Result handleAPTStatus(const api::Request& req);
api::Result handleAPTApply(const api::Request& req);
api::Result handleAPTHistory(const api::Request& req);

std::vector<core::Route> aptPinnedRoutes();

}  // namespace zyt::system
