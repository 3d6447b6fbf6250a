#pragma once
// The routes of the confirmed apply: start an apply, confirm a pending one,
// show the pending record. The work is in confirmed_apply.h and apply.h.
#include "core/api.h"

namespace zyt::firewall {

// POST /api/firewall/apply (no body).
api::Result handleFirewallApply(const api::Request& req);
// POST /api/firewall/confirm.
api::Result handleFirewallConfirm(const api::Request& req);
// /api/firewall/pending, any method.
api::Result handleFirewallPending(const api::Request& req);

}  // namespace zyt::firewall
