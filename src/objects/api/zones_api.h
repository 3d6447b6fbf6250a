#pragma once
// The zones API: "/api/firewall/zones" (list, create) and
// "/api/firewall/zones/<id>" (replace, delete), a collection of the firewall
// section. Built-in zones keep their name and trust and cannot be deleted; a
// zone that rules name cannot be deleted; a rename reaches every rule.
#include "core/settings_api.h"
#include "model/firewall_v2.h"

namespace zyt::objects {

core::CollectionRules<firewall::FirewallConfigV2, Zone> zoneCollection();

}  // namespace zyt::objects

ZYT_COLLECTION_ROUTES_EXTERN(zyt::firewall::FirewallConfigV2, zyt::objects::Zone);
