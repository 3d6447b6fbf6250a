#pragma once
// The observation routes beside the rules: the desired-versus-live diff and
// the kernel's whole ruleset with a note on what it holds.
#include "core/api.h"

namespace zyt::diagnostics {

// /api/firewall/diff, any method.
api::Result handleFirewallDiff(const api::Request& req);
// /api/firewall/live-all, any method.
api::Result handleFirewallLiveAll(const api::Request& req);

}  // namespace zyt::diagnostics
