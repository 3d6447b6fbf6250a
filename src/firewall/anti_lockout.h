#pragma once
// The two pass rules that keep SSH and the web interface reachable, put at
// the front of the rule list when the list lacks the first of them. They are
// only saved: the next confirmed apply loads them.
#include <cstddef>
#include <string_view>
#include <vector>

#include "model/firewall_v2.h"
#include "platform/error.h"

namespace zyt::firewall {

inline constexpr std::string_view kAntiLockoutRuleId = "rule_anti_lockout";
inline constexpr std::string_view kAntiLockoutUIRuleId = "rule_anti_lockout_ui";

// "rule_anti_lockout" (TCP 22) then "rule_anti_lockout_ui" (TCP 80): inbound
// IPv4 from anywhere to the firewall itself, on every interface.
std::vector<FirewallRuleV2> antiLockoutRules();

// Puts the rules whose ids the list lacks at its front, both at position 0 so
// that they sort first without renumbering the others, and saves the list;
// nothing when "rule_anti_lockout" is there already, however it was edited.
// An existing "rule_anti_lockout_ui" is kept and not added again: two rules
// of one id would make the next rules save fail. One update cycle of the
// configuration; the error is its read or write failure.
Error ensureAntiLockoutRule();

// One past the last anti-lockout rule of the list, 0 when it has none: where
// the rules that must come after them, the VPN's own, are put.
size_t afterAntiLockoutRules(const std::vector<FirewallRuleV2>& rules);

}  // namespace zyt::firewall
