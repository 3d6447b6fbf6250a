#pragma once
// "/api/services": the managed units with their state, and
// "/api/services/<name>/<action>" to start, stop, restart or reload one.
#include "core/api.h"

namespace zyt::appliance {

api::Result handleServices(const api::Request& req);
api::Result handleServiceAction(const api::Request& req);

}  // namespace zyt::appliance
