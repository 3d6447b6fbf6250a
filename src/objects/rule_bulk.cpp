#include "objects/rule_bulk.h"

#include <algorithm>
#include <limits>

namespace zyt::objects {

firewall::FirewallRuleV2 copyOfRule(const firewall::FirewallRuleV2& source, std::string id) {
  firewall::FirewallRuleV2 copy = source;
  copy.id = std::move(id);
  // A hand-edited file may hold any position: the copy then stays last
  // instead of wrapping round to the front.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  copy.position = source.position > kMax - 5 ? kMax : source.position + 5;
  copy.description = "(copy) " + source.description;
  return copy;
}

bool applyBulkOp(json::Slice<firewall::FirewallRuleV2>& rules, std::string_view op,
                 const std::set<std::string>& ids) {
  if (op == "delete") {
    // Erasing in place keeps the list non-null when every rule goes.
    std::erase_if(rules, [&](const firewall::FirewallRuleV2& r) { return ids.contains(r.id); });
    return true;
  }
  if (op != "enable" && op != "disable") return false;
  for (firewall::FirewallRuleV2& rule : rules) {
    if (ids.contains(rule.id)) rule.enabled = op == "enable";
  }
  return true;
}

}  // namespace zyt::objects
