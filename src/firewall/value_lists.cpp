#include "firewall/value_lists.h"

#include <algorithm>
#include <array>

namespace zyt::firewall {

namespace {

constexpr std::array<std::string_view, 5> kCtStates = {"new", "established", "related",
                                                       "invalid", "untracked"};

}  // namespace

bool validCtStateEntry(std::string_view entry) {
  return std::find(kCtStates.begin(), kCtStates.end(), entry) != kCtStates.end();
}

const RuleNumberLimit* ruleNumberOutOfRange(const FirewallRuleV2& rule) {
  for (const RuleNumberLimit& l : kRuleNumberLimits) {
    if (rule.*l.member > l.max) return &l;
  }
  return nullptr;
}

}  // namespace zyt::firewall
