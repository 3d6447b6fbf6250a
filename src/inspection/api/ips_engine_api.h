#pragma once
#include "core/api.h"

namespace zyt::inspection {

// "/api/firewall/ips/engine": GET the settings, PUT enabled and mode.
api::Result handleIPSEngineGET(const api::Request& req);
api::Result handleIPSEnginePUT(const api::Request& req);

}  // namespace zyt::inspection
