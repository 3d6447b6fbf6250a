#include "objects/missing_references.h"

#include <set>
#include <tuple>

#include "model/applied_policy.h"
#include "objects/aliases.h"
#include "objects/applied_rules.h"
#include "platform/json_codec.h"

namespace zyt::objects {

namespace {

template <class Items, class Key>
std::set<std::string, std::less<>> keysOf(const Items& items, Key key) {
  std::set<std::string, std::less<>> out;
  for (const auto& item : items) out.insert(item.*key);
  return out;
}

}  // namespace

std::vector<MissingReference> missingObjectReferences(
    const json::Slice<firewall::FirewallRuleV2>& rules, const firewall::FirewallConfigV2& cfg) {
  const auto aliases = keysOf(cfg.aliases, &Alias::name);
  const auto zones = keysOf(cfg.zones, &Zone::name);
  const auto services = keysOf(cfg.services, &Service::name);
  const auto groups = keysOf(cfg.service_groups, &ServiceGroup::name);
  const auto gateways = keysOf(cfg.gateways, &GatewayDef::name);
  const auto schedules = keysOf(cfg.schedules, &Schedule::id);

  std::vector<MissingReference> out;
  for (const firewall::FirewallRuleV2& r : rules) {
    auto check = [&](std::string_view field, const std::string& name, const auto& known) {
      if (name.empty() || known.contains(name)) return;
      out.push_back({r.id, r.description, std::string(field), name});
    };
    forEachAliasName(r, [&](std::string_view field, const std::string& name) {
      check(field, name, aliases);
    });
    for (const std::string& z : r.source_zones) check("source zone", z, zones);
    for (const std::string& z : r.destination_zones) check("destination zone", z, zones);
    check("service", r.service, services);
    check("service group", r.service_group, groups);
    check("gateway", r.gateway, gateways);
    check("reply_to", r.reply_to, gateways);
    check("schedule", r.schedule, schedules);
  }
  return out;
}

std::vector<MissingReference> savedOrAppliedMissingReferences(
    const firewall::FirewallConfigV2& cfg) {
  std::vector<MissingReference> out = missingObjectReferences(cfg.rules, cfg);
  firewall::AppliedPolicy rec;
  if (firewall::readAppliedPolicy(rec)) return out;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const MissingReference& m : out) seen.emplace(m.rule_id, m.field, m.name);
  for (MissingReference& m : missingObjectReferences(appliedRulesNamedNow(rec, cfg), cfg)) {
    if (seen.emplace(m.rule_id, m.field, m.name).second) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace zyt::objects

ZYT_JSON_INSTANTIATE(zyt::objects::MissingReference);
