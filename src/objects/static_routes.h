#pragma once
// Static routes: one destination network through a chosen next hop in the
// main routing table. Applied at once by the routes that change them and
// again by every confirmed apply.
#include <vector>

#include "model/object_records.h"
#include "platform/error.h"

namespace zyt::objects {

// Trims the destination, gateway and interface, stores the destination in
// network form and every address in the text ip accepts; the first failure.
Error validateStaticRoute(StaticRoute& route);

// Installs each enabled route ("ip route replace") and takes each disabled
// one out, past failures; the first failure. A stored route that fails its
// checks is refused (and reported) without an ip call.
Error applyStaticRoutes(const std::vector<StaticRoute>& routes);

// Takes the route out of the kernel; silent when it is not there, and when
// its stored values are not fit for ip.
void delStaticRoute(const StaticRoute& route);

}  // namespace zyt::objects
