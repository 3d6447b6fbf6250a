#pragma once
// POST "/api/firewall/rules/copy/<id>" appends a copy of the rule to the list;
// POST "/api/firewall/rules/bulk" enables, disables or deletes the rules of
// {"op": ..., "ids": [...]} in one save, all or nothing.
#include "core/api.h"

namespace zyt::objects {

api::Result handleFirewallRuleCopy(const api::Request& req);
api::Result handleFirewallRuleBulk(const api::Request& req);

}  // namespace zyt::objects
