#pragma once
// /api/firewall/dos: the flood-protection settings with their drop counters
// (GET) and their save and load (PUT).
#include "core/api.h"

namespace zyt::inspection {

api::Result handleDosGET(const api::Request& req);
api::Result handleDosPUT(const api::Request& req);

}  // namespace zyt::inspection
