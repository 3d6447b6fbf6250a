#pragma once
// POST /api/firewall/rules/binding: the interface-binding preview of the rule
// in the body, against the zones as saved.
#include "core/api.h"

namespace zyt::firewall {

api::Result handleFirewallRuleBindingPOST(const api::Request& req);
// Every other method: this path's refusal names its one method, 405 "POST only".
api::Result handleFirewallRuleBindingOther(const api::Request& req);

}  // namespace zyt::firewall
