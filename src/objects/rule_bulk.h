#pragma once
// Editing services of the rule list beside the rules API: a rule copied under
// a new id, and a set of rules enabled, disabled or deleted at once. Neither
// runs the rule checks; the kernel sees the result at the next apply.
#include <set>
#include <string>
#include <string_view>

#include "model/firewall_v2.h"

namespace zyt::objects {

// Every field of `source` except the id, the position (5 after the source's,
// which falls between it and the next rule of positions 10, 20, 30, ...) and
// the description, which gets "(copy) " in front.
firewall::FirewallRuleV2 copyOfRule(const firewall::FirewallRuleV2& source, std::string id);

// "delete" keeps the rules whose id is not in `ids`, in their order; "enable"
// and "disable" set the flag of the rules whose id is in `ids`. Any other op
// changes nothing and answers false.
bool applyBulkOp(json::Slice<firewall::FirewallRuleV2>& rules, std::string_view op,
                 const std::set<std::string>& ids);

}  // namespace zyt::objects
