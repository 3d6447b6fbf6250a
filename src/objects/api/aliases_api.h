#pragma once
// The alias API: "/api/firewall/aliases" (list, create) and the subtree
// "/api/firewall/aliases/" (an item by id: read, replace, delete; and
// "<id>/refresh"). Every create, replace and delete, and the refresh of an
// FQDN alias, ends with the quiet re-apply before the reply.
#include "core/api.h"

namespace zyt::objects {

api::Result handleFirewallAliasesGET(const api::Request& req);
api::Result handleFirewallAliasesPOST(const api::Request& req);
// The subtree: an item path, or an item path followed by "/refresh", which
// takes POST alone (405 for any other method, before the id is looked at).
api::Result handleFirewallAliasGET(const api::Request& req);
api::Result handleFirewallAliasPUT(const api::Request& req);
api::Result handleFirewallAliasDELETE(const api::Request& req);
api::Result handleFirewallAliasPOST(const api::Request& req);  // the refresh
// Any other method on the item path: 400 for an empty id, 404 for an unknown
// one, else 405.
api::Result handleFirewallAliasOther(const api::Request& req);

}  // namespace zyt::objects
