#pragma once
// The routes of the confirmed apply: start an apply, confirm a pending one,
// show the pending record. The work is in confirmed_apply.h and apply.h.
#include <functional>

#include "core/api.h"
#include "firewall/route_appliers.h"

namespace zyt::firewall {

// POST /api/firewall/apply (no body), applying `routes` with the ruleset.
std::function<api::Result(const api::Request&)> firewallApplyRoute(RouteAppliers routes);
// POST /api/firewall/confirm.
api::Result handleFirewallConfirm(const api::Request& req);
// /api/firewall/pending, any method.
api::Result handleFirewallPending(const api::Request& req);

}  // namespace zyt::firewall
