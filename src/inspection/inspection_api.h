#pragma once
// /api/firewall/inspection (GET), /api/firewall/subsystems,
// /api/firewall/ssl/ca-cert and /api/firewall/identity/test-bind (POST).
#include "core/api.h"

namespace zyt::inspection {

api::Result handleInspectionGET(const api::Request& req);
api::Result handleSubsystemStatus(const api::Request& req);
api::Result handleSSLDownloadCA(const api::Request& req);
api::Result handleIdentityTestBind(const api::Request& req);

}  // namespace zyt::inspection
