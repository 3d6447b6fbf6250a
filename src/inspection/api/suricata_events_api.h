#pragma once
#include "core/api.h"

namespace zyt::inspection {

// "/api/firewall/ips/status", "/events" and "/rule-stats" (any method).
api::Result handleIPSStatus(const api::Request& req);
api::Result handleIPSEvents(const api::Request& req);
api::Result handleIPSRuleStats(const api::Request& req);

}  // namespace zyt::inspection
