#pragma once
// Routes of the package inventory, the mirror check, the detached upgrade,
// its log and the version summary.
#include "core/api.h"

namespace zyt::system {

api::Result handlePackages(const api::Request& req);
api::Result handlePackagesCheck(const api::Request& req);
api::Result handlePackagesUpgrade(const api::Request& req);
api::Result handlePackagesLog(const api::Request& req);
api::Result handleSystemVersion(const api::Request& req);

}  // namespace zyt::system
