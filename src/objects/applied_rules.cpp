#include "objects/applied_rules.h"

#include <set>
#include <utility>

#include "objects/aliases.h"
#include "objects/gateways.h"
#include "objects/services.h"
#include "objects/zones.h"

namespace zyt::objects {

namespace {

using Rules = json::Slice<firewall::FirewallRuleV2>;

// Renames through a name no object can have first, so that two objects that
// swapped names are not merged into one.
template <class Items, class Rename>
void followRenames(Rules& rules, const json::Map<std::string>& then, const Items& now,
                   Rename rename) {
  std::vector<std::pair<std::string, std::string>> held;
  for (const auto& item : now) {
    const auto it = then.find(item.id);
    if (it == then.end() || it->second == item.name) continue;
    std::string placeholder = "\x01" + std::to_string(held.size());
    rename(rules, it->second, placeholder);
    held.emplace_back(std::move(placeholder), item.name);
  }
  for (const auto& [placeholder, name] : held) rename(rules, placeholder, name);
}

}  // namespace

Rules appliedRulesNamedNow(const firewall::AppliedPolicy& rec,
                           const firewall::FirewallConfigV2& cfg) {
  Rules rules = rec.rules;
  rules.markNonNil();
  followRenames(rules, rec.alias_names, cfg.aliases, renameAliasInRules);
  followRenames(rules, rec.zone_names, cfg.zones,
                [](Rules& r, const std::string& from, const std::string& to) {
                  (void)renameZoneInRules(r, from, to);
                });
  followRenames(rules, rec.service_names, cfg.services, renameServiceInRules);
  followRenames(rules, rec.service_group_names, cfg.service_groups, renameServiceGroupInRules);
  followRenames(rules, rec.gateway_names, cfg.gateways, renameGatewayInRules);
  return rules;
}

size_t rulesNamingSavedOrApplied(const firewall::FirewallConfigV2& cfg,
                                 const RulesNaming& naming) {
  std::set<std::string> ids;
  for (std::string& id : naming(cfg.rules)) ids.insert(std::move(id));
  for (const auto read : {firewall::readAppliedPolicy, firewall::readRollbackPolicy}) {
    firewall::AppliedPolicy rec;
    if (read(rec)) continue;
    for (std::string& id : naming(appliedRulesNamedNow(rec, cfg))) ids.insert(std::move(id));
  }
  return ids.size();
}

}  // namespace zyt::objects
