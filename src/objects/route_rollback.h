#pragma once
// What the confirmed apply's rollback puts back of the routes: the apply
// rewrites the gateways' tables and policy rules (and takes out those of
// deleted gateways) and replaces the static routes in the main table (and
// takes out the service's routes the configuration lost), so an unconfirmed
// apply that moved a route must move it back with the tables.
#include <functional>
#include <string>
#include <vector>

#include "model/object_records.h"

namespace zyt::objects {

// Argument vectors for ip, run in order (each failure ignored).
using IpCommands = std::vector<std::vector<std::string>>;

// Called before applying `gateways` and `statics`, it notes what that can
// change as the kernel holds it now: every table and policy rule of the
// gateways' range in both families, and the main table's routes of the
// service's protocol and those to each static route's destination. The
// function it gives, called after the apply, returns the commands that put
// that back: the gateways' state as it was, and of the main table exactly
// the routes the apply took out, with those it added taken out again. A
// route changed by someone else meanwhile (a static route deleted while the
// apply awaits confirmation) is left as it is then.
std::function<IpCommands()> routesUndo(const std::vector<GatewayDef>& gateways,
                                       const std::vector<StaticRoute>& statics);

}  // namespace zyt::objects
