#pragma once
// Static routes: one destination network through a chosen next hop in the
// main routing table. Applied at once by the routes that change them and
// again by every confirmed apply.
#include <string>
#include <vector>

#include "model/object_records.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace zyt::objects {

// Trims the destination, gateway and interface, stores the destination in
// network form and every address in the text ip accepts; the first failure.
Error validateStaticRoute(StaticRoute& route);

// The routing protocol the service's static routes carry in the kernel, a
// number no routing daemon of the image uses: it tells the routes that are
// the service's own, whether or not the configuration still lists them.
inline constexpr const char* kStaticRouteProtocol = "240";

// Installs each enabled route ("ip route replace", with the service's
// protocol) and takes each disabled one out, past failures; then takes out
// every route of the service's protocol that no enabled route of the list
// names (one the file lost by a restore or an edit, or one a rollback put
// back). Every failure, "; " between them. A stored route that fails its checks is refused
// (and reported) without an ip call.
Error applyStaticRoutes(const std::vector<StaticRoute>& routes);

// The main table's routes of the service's protocol in one family ("-4" or
// "-6"), as "ip -j" lists them, each with its "protocol"; none when ip fails.
json::Value ownedStaticRoutes(const std::string& family);

// Takes the route out of the kernel; nothing to say when it is not there or
// its stored values are not fit for ip, otherwise ip's failure.
Error delStaticRoute(const StaticRoute& route);

}  // namespace zyt::objects
