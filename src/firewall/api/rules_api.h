#pragma once
// The rules API: "/api/firewall/rules" lists the rules with what the rule
// editor needs and saves a new rule list and default policy after checking
// every rule (the preview and the live listing are in preview_api.h).
// Saving never touches the kernel: the rules get there through the confirmed
// apply or a quiet re-apply.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/api.h"
#include "model/firewall_v2.h"

namespace zyt::firewall {

api::Result handleFirewallRulesGET(const api::Request& req);
api::Result handleFirewallRulesPUT(const api::Request& req);

// Whether nft lists a table "inet zyt_user" (loaded at all, not necessarily
// matching the saved rules); false when nft is missing or fails.
bool fwUserRulesInKernel();

// Some line of the output, split at runs of white space, is exactly the
// three fields "table", "inet" and the name.
bool nftInetTableListed(std::string_view output, std::string_view name);

// Gives the rules the positions 10, 20, 30, ... in the order of their
// current positions (equal positions keep their list order); the list itself
// keeps its order.
void normalizeRulePositions(std::vector<FirewallRuleV2>& rules);

// Whether the never-match check has to judge the submitted rule again: it is
// new, or a field that the check reads differs from the saved rule (wider
// than diagnostics::ruleChangedFrom, which misses direction, action, ports,
// services and the destination exclusion).
bool neverMatchInputsChanged(const std::map<std::string, FirewallRuleV2>& saved,
                             const FirewallRuleV2& rule);

}  // namespace zyt::firewall
