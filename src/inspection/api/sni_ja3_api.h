#pragma once
// /api/firewall/sni-ja3 (GET, PUT: the record, with the rule statistics on
// GET; a save regenerates the rules) and /api/firewall/sni-ja3/regenerate (POST).
#include "core/api.h"
#include "model/firewall_v2.h"

namespace zyt::inspection {

api::Result handleSniJa3GET(const api::Request& req);
// The body replaces the record.
api::Result handleSniJa3PUT(const api::Request& req);
api::Result handleSniJa3Regenerate(const api::Request& req);

}  // namespace zyt::inspection
