#pragma once
// POST /api/firewall/geo/refresh: runs the image's geo-IP update script and
// answers with its output.
#include "core/api.h"

namespace zyt::objects {

api::Result handleGeoRefresh(const api::Request& req);

}  // namespace zyt::objects
