#pragma once
// The alias API: "/api/firewall/aliases" (list, create) and the subtree
// "/api/firewall/aliases/" (an item by id: read, replace, delete; and
// "<id>/refresh"). Every create, replace and delete, and the refresh of an
// FQDN alias, ends with the quiet re-apply before the reply.
#include <vector>

#include "core/api.h"
#include "core/router.h"

namespace zyt::firewall {

api::Result handleFirewallAliases(const api::Request& req);
api::Result handleFirewallAliasRouter(const api::Request& req);

// The routes of the table, in the form routes.cpp lists them.
std::vector<core::Route> aliasRoutes();

}  // namespace zyt::firewall
