#pragma once
// The zones API: "/api/firewall/zones" (list, create) and
// "/api/firewall/zones/<id>" (replace, delete).
#include <httplib.h>

namespace zyt::objects {

void handleFirewallZones(const httplib::Request& req, httplib::Response& res);
void handleFirewallZone(const httplib::Request& req, httplib::Response& res);

}  // namespace zyt::objects
