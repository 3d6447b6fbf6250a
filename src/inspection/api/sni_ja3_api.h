#pragma once
// /api/firewall/sni-ja3 (GET, PUT) and /api/firewall/sni-ja3/regenerate (POST).
#include "core/api.h"

namespace zyt::inspection {

api::Result handleSniJa3GET(const api::Request& req);
api::Result handleSniJa3PUT(const api::Request& req);
api::Result handleSniJa3Regenerate(const api::Request& req);

}  // namespace zyt::inspection
