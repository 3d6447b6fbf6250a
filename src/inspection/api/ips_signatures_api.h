#pragma once
#include "core/api.h"

namespace zyt::inspection {

// "/api/firewall/ips/custom-rules": GET the list, POST one signature (added,
// or replacing the one of its id), DELETE ?id=.
api::Result handleIPSCustomRulesGET(const api::Request& req);
api::Result handleIPSCustomRulesPOST(const api::Request& req);
api::Result handleIPSCustomRulesDELETE(const api::Request& req);
// "/api/firewall/ips/install" (POST).
api::Result handleIPSInstall(const api::Request& req);
// "/api/firewall/ips/update": GET the state, POST to start an update.
api::Result handleIPSUpdateGET(const api::Request& req);
api::Result handleIPSUpdatePOST(const api::Request& req);

}  // namespace zyt::inspection
