#pragma once
// The NAT rules API: "/api/firewall/nat" lists (GET) and creates (POST),
// "/api/firewall/nat/<id>" replaces (PUT) and deletes (DELETE). A NAT rule
// with auto_firewall_rule keeps one automatic pass rule in the rule list,
// made anew on every replace and removed with the NAT rule. Saving never
// touches the kernel: the NAT table is rendered by the next load.
#include "core/api.h"

namespace zyt::objects {

api::Result handleFirewallNATGET(const api::Request& req);
api::Result handleFirewallNATPOST(const api::Request& req);
api::Result handleFirewallNATRulePUT(const api::Request& req);
api::Result handleFirewallNATRuleDELETE(const api::Request& req);
// Any other method on the item path: 404 for an unknown id, else 405.
api::Result handleFirewallNATRuleOther(const api::Request& req);

}  // namespace zyt::objects
