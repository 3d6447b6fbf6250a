#include "objects/api/schedules_api.h"

#include "model/config_store.h"
#include "objects/api/collection_api.h"
#include "objects/applied_rules.h"
#include "objects/schedules.h"

namespace zyt::objects {

core::CollectionRules<firewall::FirewallConfigV2, Schedule> scheduleCollection() {
  auto c = firewallCollection("schedule", "sched_", "schedules",
                              &firewall::FirewallConfigV2::schedules);
  c.validate = validateSchedule;
  c.itemGet = true;
  c.missingIdMessage = "missing schedule id";
  c.usedBy = [](const firewall::FirewallConfigV2& cfg, const Schedule& s) {
    return rulesNamingSavedOrApplied(
        cfg, [&](const auto& rules) { return rulesUsingSchedule(rules, s.id); });
  };
  return c;
}

}  // namespace zyt::objects

ZYT_COLLECTION_ROUTES_INSTANTIATE(zyt::firewall::FirewallConfigV2, zyt::objects::Schedule);
