#pragma once
// The security operations dashboard route.
#include "core/api.h"

namespace zyt::inspection {

api::Result handleOpsDashboard(const api::Request& req);

}  // namespace zyt::inspection
