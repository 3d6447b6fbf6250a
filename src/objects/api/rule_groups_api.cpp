#include "objects/api/rule_groups_api.h"

#include "model/config_store.h"
#include "objects/api/collection_api.h"
#include "objects/rule_groups.h"

namespace zyt::objects {

core::CollectionRules<firewall::FirewallConfigV2, RuleGroup> ruleGroupCollection() {
  using firewall::FirewallConfigV2;
  auto c = firewallCollection("group", "grp_", "rule_groups", &FirewallConfigV2::rule_groups);
  c.validate = validateRuleGroup;
  c.replaceChecks = decltype(c)::ReplaceChecks::NameOnly;
  c.onCreateIn = [](const FirewallConfigV2& cfg, RuleGroup& g) {
    placeNewRuleGroup(cfg.rule_groups, g);
  };
  c.rename = [](FirewallConfigV2& cfg, const std::string& from, const std::string& to) {
    renameGroupInRules(cfg.rules, from, to);
  };
  c.onDelete = [](FirewallConfigV2& cfg, const RuleGroup& removed) {
    renameGroupInRules(cfg.rules, removed.name, "");
  };
  return c;
}

}  // namespace zyt::objects

ZYT_COLLECTION_ROUTES_INSTANTIATE(zyt::firewall::FirewallConfigV2, zyt::objects::RuleGroup);
