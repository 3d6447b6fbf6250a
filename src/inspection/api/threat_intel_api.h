#pragma once
// /api/firewall/threat-intel (GET, PUT: the record, with the outputs'
// statistics on GET) and /api/firewall/threat-intel/refresh (POST).
#include "core/api.h"
#include "model/firewall_v2.h"

namespace zyt::inspection {

api::Result handleThreatIntelGET(const api::Request& req);
// The body replaces the record; the feeds' fetch results are kept.
api::Result handleThreatIntelPUT(const api::Request& req);
api::Result handleThreatIntelRefresh(const api::Request& req);

}  // namespace zyt::inspection
