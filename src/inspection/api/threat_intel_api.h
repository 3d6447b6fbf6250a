#pragma once
// /api/firewall/threat-intel (GET, PUT: the record, with the outputs'
// statistics on GET) and /api/firewall/threat-intel/refresh (POST).
#include "core/api.h"
#include "core/settings_api.h"
#include "model/firewall_v2.h"

namespace zyt::inspection {

core::SettingsRules<firewall::FirewallConfigV2, ThreatIntelConfig> threatIntelSettings();
api::Result handleThreatIntelRefresh(const api::Request& req);

}  // namespace zyt::inspection

ZYT_SETTINGS_ROUTES_EXTERN(zyt::firewall::FirewallConfigV2, zyt::inspection::ThreatIntelConfig);
