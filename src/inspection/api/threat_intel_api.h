#pragma once
// /api/firewall/threat-intel (GET, PUT) and /api/firewall/threat-intel/refresh (POST).
#include "core/api.h"

namespace zyt::inspection {

api::Result handleThreatIntelGET(const api::Request& req);
api::Result handleThreatIntelPUT(const api::Request& req);
api::Result handleThreatIntelRefresh(const api::Request& req);

}  // namespace zyt::inspection
