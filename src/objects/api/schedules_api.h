#pragma once
// The schedules API: "/api/firewall/schedules" (list, create) and
// "/api/firewall/schedules/<id>" (read, replace, delete); a schedule that a
// rule names, enabled or not, cannot be deleted.
#include "core/settings_api.h"
#include "model/firewall_v2.h"

namespace zyt::objects {

core::CollectionRules<firewall::FirewallConfigV2, Schedule> scheduleCollection();

}  // namespace zyt::objects

ZYT_COLLECTION_ROUTES_EXTERN(zyt::firewall::FirewallConfigV2, zyt::objects::Schedule);
