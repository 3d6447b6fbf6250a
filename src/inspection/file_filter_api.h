#pragma once
#include "core/api.h"

namespace zyt::inspection {

// "/api/firewall/file-filter/apply" (any method): applies the saved filter.
api::Result handleFileFilterApply(const api::Request& req);
// "/api/firewall/malware-hashes/refresh" (any method).
api::Result handleMalwareHashRefresh(const api::Request& req);

}  // namespace zyt::inspection
