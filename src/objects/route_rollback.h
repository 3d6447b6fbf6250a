#pragma once
// What the confirmed apply's rollback puts back of the routes: the apply
// rewrites the gateways' tables and policy rules (and takes out those of
// deleted gateways) and replaces the static routes in the main table, so an
// unconfirmed apply that moved a route must move it back with the tables.
#include <string>
#include <vector>

#include "model/object_records.h"

namespace zyt::objects {

// Argument vectors for ip, run in order (each failure ignored), that put
// back what applying `gateways` and `statics` would change, as the kernel
// holds it now: every table and policy rule of the gateways' range in both
// families, and the main table's routes to each static route's destination.
using IpCommands = std::vector<std::vector<std::string>>;
IpCommands routesUndo(const std::vector<GatewayDef>& gateways,
                      const std::vector<StaticRoute>& statics);

}  // namespace zyt::objects
