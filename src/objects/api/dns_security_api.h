#pragma once
// "/api/firewall/dns-security": GET answers both flags and the size of the
// public resolver list; PUT stores the flags of the body (a missing key is
// false). The flags reach nothing else, so the reply always asks for an apply.
#include "core/api.h"
#include "core/settings_api.h"
#include "model/firewall_v2.h"

namespace zyt::objects {

api::Result handleFirewallDNSSecurityGET(const api::Request& req);
// The PUT.
core::SettingsRules<firewall::FirewallConfigV2, DNSSecurityConfig> dnsSecuritySettings();

}  // namespace zyt::objects

ZYT_SETTINGS_ROUTES_EXTERN(zyt::firewall::FirewallConfigV2, zyt::objects::DNSSecurityConfig);
