#pragma once
// /api/firewall/dos: the flood-protection settings with their drop counters
// (GET) and their save and load (PUT).
#include "core/api.h"
#include "core/settings_api.h"
#include "model/firewall_v2.h"

namespace zyt::inspection {

api::Result handleDosGET(const api::Request& req);
core::SettingsRules<firewall::FirewallConfigV2, DosConfig> dosSettings();

}  // namespace zyt::inspection

ZYT_SETTINGS_ROUTES_EXTERN(zyt::firewall::FirewallConfigV2, zyt::inspection::DosConfig);
