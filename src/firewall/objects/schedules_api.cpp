#include "firewall/objects/schedules_api.h"

#include "firewall/model/config_store.h"
#include "firewall/objects/schedules.h"

namespace zyt::objects {

core::CollectionRules<firewall::FirewallConfigV2, Schedule> scheduleCollection() {
  core::CollectionRules<firewall::FirewallConfigV2, Schedule> c;
  c.noun = "schedule";
  c.idPrefix = "sched_";
  c.listKey = "schedules";
  c.read = firewall::readFirewallConfigV2;
  c.update = firewall::updateFirewallConfig;
  c.list = &firewall::FirewallConfigV2::schedules;
  c.validate = validateSchedule;
  c.itemGet = true;
  c.missingIdMessage = "missing schedule id";
  c.usedBy = [](const firewall::FirewallConfigV2& cfg, const Schedule& s) {
    return rulesUsingSchedule(cfg.rules, s.id).size();
  };
  return c;
}

}  // namespace zyt::objects
