#pragma once
// The rules API: "/api/firewall/rules" lists the rules with what the rule
// editor needs and saves a new rule list and default policy after checking
// every rule with firewall/rule_validation.h (the preview and the live
// listing are in preview_api.h).
// Saving never touches the kernel: the rules get there through the confirmed
// apply or a quiet re-apply.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/api.h"
#include "model/firewall_v2.h"
#include "platform/write_precondition.h"

namespace zyt::firewall {

api::Result handleFirewallRulesGET(const api::Request& req);
api::Result handleFirewallRulesPUT(const api::Request& req);
// The stored state a rules PUT with "If-Match" must still match: the rules
// and the default policy. The GET tags its page with it.
StoredState rulesState();

}  // namespace zyt::firewall
