#pragma once
// The gateway routes: "/api/firewall/gateways" (the configured gateways and
// the system's own, create), "/api/firewall/gateways/<id>" (replace, delete),
// "/api/firewall/gateway-groups" and ".../<id>" (groups, stored and served
// only), and "/api/firewall/interfaces" (the editor's interface listing).
#include "core/api.h"
#include "core/settings_api.h"
#include "model/firewall_v2.h"

namespace zyt::objects {

api::Result handleFirewallGatewaysGET(const api::Request& req);
api::Result handleFirewallGatewaysPOST(const api::Request& req);
// The item routes; the list path's GET and POST are the two above.
core::CollectionRules<firewall::FirewallConfigV2, GatewayDef> gatewayCollection();

api::Result handleFirewallGatewayGroupsPOST(const api::Request& req);
// The list and item routes; the list path's POST is the one above.
core::CollectionRules<firewall::FirewallConfigV2, GatewayGroup> gatewayGroupCollection();

api::Result handleFirewallInterfaces(const api::Request& req);

}  // namespace zyt::objects

ZYT_COLLECTION_ROUTES_EXTERN(zyt::firewall::FirewallConfigV2, zyt::objects::GatewayDef);
ZYT_COLLECTION_ROUTES_EXTERN(zyt::firewall::FirewallConfigV2, zyt::objects::GatewayGroup);
