#pragma once
// POST /api/firewall/rules/binding: the interface-binding preview of the rule
// in the body, against the zones as saved.
#include "core/api.h"

namespace zyt::firewall {

// Registered for every method: anything but POST answers 405 "POST only".
api::Result handleFirewallRuleBinding(const api::Request& req);

}  // namespace zyt::firewall
