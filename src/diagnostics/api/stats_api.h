#pragma once
// "/api/firewall/stats": the user table's statistics (firewall_stats.h).
#include "core/api.h"

namespace zyt::diagnostics {

// Any method.
api::Result handleFirewallStats(const api::Request& req);

}  // namespace zyt::diagnostics
