#pragma once
// "/api/dashboard" and its side routes: the home page's whole snapshot,
// recomputed on every request, the classifier's and geo sampler's state
// files passed on, and the default gateways with a ping each.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "appliance/interfaces.h"
#include "appliance/status/gateways.h"
#include "appliance/status/samplers.h"
#include "appliance/status/security_counters.h"
#include "appliance/status/system_info.h"
#include "core/api.h"
#include "platform/json.h"

namespace zyt::appliance {

api::Result handleDashboard(const api::Request& req);
api::Result handleTopApps(const api::Request& req);
api::Result handleGeo(const api::Request& req);
api::Result handleGateways(const api::Request& req);

}  // namespace zyt::appliance
