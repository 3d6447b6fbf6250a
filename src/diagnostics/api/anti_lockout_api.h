#pragma once
// POST /api/firewall/anti-lockout: ensures the two management pass rules.
#include "core/api.h"

namespace zyt::diagnostics {

// 200 {"ensured": true} whether or not rules were added; 500 when the
// configuration could not be read or written.
api::Result handleFirewallAntiLockout(const api::Request& req);

}  // namespace zyt::diagnostics
