#pragma once
// "/api/firewall/dns-security": GET answers both flags and the size of the
// public resolver list; PUT stores the flags of the body (a missing key is
// false). The flags reach nothing else, so the reply always asks for an apply.
#include "core/api.h"
#include "model/firewall_v2.h"

namespace zyt::objects {

api::Result handleFirewallDNSSecurityGET(const api::Request& req);
api::Result handleFirewallDNSSecurityPUT(const api::Request& req);

}  // namespace zyt::objects
