#pragma once
// The rule-groups API: "/api/firewall/rule-groups" (list, create) and
// "/api/firewall/rule-groups/<id>" (replace, delete), a collection of the
// firewall section. A rename reaches every rule of the group; a delete leaves
// its rules without a group and is never refused.
#include "core/settings_api.h"
#include "model/firewall_v2.h"

namespace zyt::objects {

core::CollectionRules<firewall::FirewallConfigV2, RuleGroup> ruleGroupCollection();

}  // namespace zyt::objects

ZYT_COLLECTION_ROUTES_EXTERN(zyt::firewall::FirewallConfigV2, zyt::objects::RuleGroup);
