#pragma once
// "/api/traffic/flows" and "/api/traffic/history": the connection table of
// this moment, and the minute records of the last hours or days.
#include "core/api.h"

namespace zyt::appliance {

api::Result handleTrafficFlows(const api::Request& req);
api::Result handleTrafficHistory(const api::Request& req);

}  // namespace zyt::appliance
