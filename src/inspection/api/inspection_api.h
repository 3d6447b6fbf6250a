#pragma once
// /api/firewall/inspection (GET, PUT), /api/firewall/subsystems,
// /api/firewall/ssl/ca-cert and /api/firewall/identity/test-bind (POST).
#include "core/api.h"

namespace zyt::inspection {

api::Result handleInspectionGET(const api::Request& req);
// Saves the record, then reports the antivirus units and the file filter.
api::Result handleInspectionPUT(const api::Request& req);
// The stored record as the GET shows it (no password), for the tag of the
// record that the PUT replaces whole.
Error inspectionState(std::string& state);
api::Result handleSubsystemStatus(const api::Request& req);
api::Result handleSSLDownloadCA(const api::Request& req);
api::Result handleIdentityTestBind(const api::Request& req);

}  // namespace zyt::inspection
