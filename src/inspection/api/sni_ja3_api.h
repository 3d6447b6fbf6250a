#pragma once
// /api/firewall/sni-ja3 (GET, PUT: the record, with the rule statistics on
// GET; a save regenerates the rules) and /api/firewall/sni-ja3/regenerate (POST).
#include "core/api.h"
#include "core/settings_api.h"
#include "model/firewall_v2.h"

namespace zyt::inspection {

core::SettingsRules<firewall::FirewallConfigV2, SniJa3Config> sniJa3Settings();
api::Result handleSniJa3Regenerate(const api::Request& req);

}  // namespace zyt::inspection

ZYT_SETTINGS_ROUTES_EXTERN(zyt::firewall::FirewallConfigV2, zyt::inspection::SniJa3Config);
