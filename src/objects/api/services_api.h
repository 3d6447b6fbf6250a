#pragma once
// The services API: "/api/firewall/services" (list with the groups, create)
// and "/api/firewall/services/<id>" (replace, delete), where built-in
// services are read-only and a service that rules name cannot be deleted;
// "/api/firewall/service-groups" (create only: the groups are listed with
// the services) and "/api/firewall/service-groups/<id>", whose replace
// stores what it is sent.
#include "core/settings_api.h"
#include "model/firewall_v2.h"

namespace zyt::objects {

core::CollectionRules<firewall::FirewallConfigV2, Service> serviceCollection();
core::CollectionRules<firewall::FirewallConfigV2, ServiceGroup> serviceGroupCollection();

}  // namespace zyt::objects

ZYT_COLLECTION_ROUTES_EXTERN(zyt::firewall::FirewallConfigV2, zyt::objects::Service);
ZYT_COLLECTION_ROUTES_EXTERN(zyt::firewall::FirewallConfigV2, zyt::objects::ServiceGroup);
