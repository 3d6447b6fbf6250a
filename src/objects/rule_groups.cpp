#include "objects/rule_groups.h"

#include "platform/text.h"

namespace zyt::objects {

Error validateRuleGroup(const RuleGroup& group) {
  if (text::trimSpace(group.name).empty()) return Error("group name required");
  return {};
}

void placeNewRuleGroup(const json::Slice<RuleGroup>& groups, RuleGroup& created) {
  if (created.position == 0) created.position = static_cast<int64_t>(groups.size()) + 1;
}

void renameGroupInRules(json::Slice<firewall::FirewallRuleV2>& rules, const std::string& from,
                        const std::string& to) {
  if (from.empty()) return;
  for (firewall::FirewallRuleV2& rule : rules) {
    if (rule.group == from) rule.group = to;
  }
}

}  // namespace zyt::objects
