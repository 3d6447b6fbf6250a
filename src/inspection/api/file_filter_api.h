#pragma once
#include "core/api.h"

namespace zyt::inspection {

// "/api/firewall/file-filter/apply" (POST): applies the saved filter.
api::Result handleFileFilterApply(const api::Request& req);
// "/api/firewall/malware-hashes/refresh" (POST): downloads the hash list.
api::Result handleMalwareHashRefresh(const api::Request& req);

}  // namespace zyt::inspection
