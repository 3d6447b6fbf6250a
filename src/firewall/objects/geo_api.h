#pragma once
// POST /api/firewall/geo/refresh: runs the image's geo-IP update script and
// answers with its output.
#include <httplib.h>

namespace zyt::objects {

void handleGeoRefresh(const httplib::Request& req, httplib::Response& res);

}  // namespace zyt::objects
