#include "objects/api/static_routes_api.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/redact.h"
#include "core/settings_api.h"
#include "model/config_store.h"
#include "objects/api/apply_warning.h"
#include "objects/static_routes.h"
#include "platform/json_value.h"
#include "platform/outcome.h"

namespace zyt::objects {

namespace {

using firewall::FirewallConfigV2;

auto findRoute(json::Slice<StaticRoute>& routes, const std::string& id) {
  return std::find_if(routes.begin(), routes.end(),
                      [&](const StaticRoute& r) { return r.id == id; });
}

// The route as stored, with the first failure of the apply that followed.
api::Reply routeReply(int status, const StaticRoute& route, const Error& applied) {
  return warnedReply(status, "route", core::marshalRedacted(route), applied);
}

api::Result listRoutes(const api::Request&) {
  FirewallConfigV2 cfg;
  if (auto failure = api::readForPage(firewall::readFirewallConfigForUpdate, cfg)) return *failure;
  std::string text;
  json::Writer w(text);
  w.beginObject();
  w.key("static_routes");
  core::encodeRedacted(w, cfg.static_routes);
  w.endObject();
  return api::Reply::jsonText(200, std::move(text));
}

api::Result createRoute(const api::Request& req) {
  StaticRoute route = req.decode<StaticRoute>();
  if (Error err = validateStaticRoute(route)) return api::invalid(err.message());
  const auto r = firewall::updateFirewallConfig([&](FirewallConfigV2& cfg) {
    json::Slice<StaticRoute>& routes = cfg.static_routes;
    if (std::any_of(routes.begin(), routes.end(),
                    [&](const StaticRoute& s) { return s.destination == route.destination; })) {
      return config::refuse(FailureKind::Conflict, "a route for that destination already exists");
    }
    route.id = core::unusedId(routes, "route_");
    routes.push_back(route);
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  return routeReply(201, route, applyStaticRoutes(r.written.static_routes));
}

// The old route leaves the kernel after the save, outside the file's lock:
// a failed save then leaves the kernel as it was.
api::Result replaceRoute(const api::Request& req) {
  const std::string id = req.param("id");
  StaticRoute body;
  const bool badBody = !req.tryDecode(body);
  StaticRoute old;
  const auto r = firewall::updateFirewallConfig([&](FirewallConfigV2& cfg) {
    const auto it = findRoute(cfg.static_routes, id);
    if (it == cfg.static_routes.end()) {
      return config::refuse(FailureKind::NotFound, "route not found");
    }
    if (badBody) return config::refuse(FailureKind::Invalid, "invalid body");
    if (Error err = validateStaticRoute(body)) {
      return config::refuse(FailureKind::Invalid, err.message());
    }
    old = *it;
    body.id = it->id;
    *it = body;
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  Steps steps;
  (void)steps.check("old route", delStaticRoute(old));
  (void)steps.check("routes", applyStaticRoutes(r.written.static_routes));
  return routeReply(200, body, steps.error());
}

api::Result deleteRoute(const api::Request& req) {
  const std::string id = req.param("id");
  StaticRoute old;
  const auto r = firewall::updateFirewallConfig([&](FirewallConfigV2& cfg) {
    const auto it = findRoute(cfg.static_routes, id);
    if (it == cfg.static_routes.end()) {
      return config::refuse(FailureKind::NotFound, "route not found");
    }
    old = *it;
    cfg.static_routes.erase(it);
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  json::Value reply = json::Value::object();
  reply["deleted"] = true;
  // Gone from the file; the reply says when the kernel still has it.
  if (Error err = delStaticRoute(old)) reply["apply_warning"] = err.message();
  return api::Reply::json(200, reply);
}

api::Result otherMethod(const api::Request& req) {
  FirewallConfigV2 cfg;
  if (auto failure = api::readForPage(firewall::readFirewallConfigForUpdate, cfg)) return *failure;
  if (findRoute(cfg.static_routes, req.param("id")) == cfg.static_routes.end()) {
    return api::notFound("route not found");
  }
  return api::methodNotAllowed();
}

// Every method on the item path answers an empty id first.
api::Result withId(const api::Request& req, api::Result (*serve)(const api::Request&)) {
  if (req.param("id").empty()) return api::invalid("missing route id");
  return serve(req);
}

}  // namespace

api::Result handleFirewallStaticRoutesGET(const api::Request& req) { return listRoutes(req); }

api::Result handleFirewallStaticRoutesPOST(const api::Request& req) { return createRoute(req); }

api::Result handleFirewallStaticRoutePUT(const api::Request& req) {
  return withId(req, replaceRoute);
}

api::Result handleFirewallStaticRouteDELETE(const api::Request& req) {
  return withId(req, deleteRoute);
}

api::Result handleFirewallStaticRouteOther(const api::Request& req) {
  return withId(req, otherMethod);
}

}  // namespace zyt::objects
