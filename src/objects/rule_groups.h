#pragma once
// Rule groups: named folders of the rule list with a display position. A rule
// names its group in `group`; only the web interface reads groups, never the
// compiler or the diagnostics.
#include <string>

#include "model/firewall_v2.h"
#include "model/object_records.h"
#include "platform/error.h"

namespace zyt::objects {

// A new group needs a name with something besides white space; a replace
// checks nothing.
Error validateRuleGroup(const RuleGroup& group);

// Position 0 on creation means after the groups that exist.
void placeNewRuleGroup(const json::Slice<RuleGroup>& groups, RuleGroup& created);

// Every rule, enabled or not, whose group is `from` moves to `to`. An empty
// `from` is no group at all: the rules outside every group stay there.
void renameGroupInRules(json::Slice<firewall::FirewallRuleV2>& rules, const std::string& from,
                        const std::string& to);

}  // namespace zyt::objects
