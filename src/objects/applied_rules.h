#pragma once
// The rules as last applied (model/applied_policy.h) seen through
// the objects as they are now: renames since the load followed, and the
// references that keep an object from being deleted.
#include <functional>
#include <string>
#include <vector>

#include "model/applied_policy.h"
#include "model/firewall_v2.h"

namespace zyt::objects {

// Between two confirmed applies the kernel holds the policy as last applied,
// with only what its objects resolve to refreshed, and no object edit makes a
// loaded rule match more than it did. So every object a rule names is in the
// record by id: a rename is followed here, and a delete is refused while the
// saved rules or the rules as last applied name the object.
//
// The record's rules with every alias, zone, service, service group and
// gateway renamed since the load (matched by id) under its new name, as the
// saved rules were renamed.
json::Slice<firewall::FirewallRuleV2> appliedRulesNamedNow(const firewall::AppliedPolicy& rec,
                                                           const firewall::FirewallConfigV2& cfg);

// The ids of the rules that name an object.
using RulesNaming =
    std::function<std::vector<std::string>(const json::Slice<firewall::FirewallRuleV2>&)>;

// How many rules name the object (each id once): saved, as last applied,
// or in the record that the rollback of an apply awaiting confirmation would
// put back. A live rule that names a deleted object would leave the kernel,
// or lose a match, at the next quiet re-apply; so would a rule the rollback
// brings back.
size_t rulesNamingSavedOrApplied(const firewall::FirewallConfigV2& cfg, const RulesNaming& naming);

}  // namespace zyt::objects
