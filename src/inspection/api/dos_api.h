#pragma once
// /api/firewall/dos: the flood-protection settings with their drop counters
// (GET) and their save and load (PUT).
#include "core/api.h"
#include "model/firewall_v2.h"

namespace zyt::inspection {

api::Result handleDosGET(const api::Request& req);
// The body replaces the record, which is loaded at once.
api::Result handleDosPUT(const api::Request& req);

}  // namespace zyt::inspection
