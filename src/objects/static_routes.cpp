#include "objects/static_routes.h"

#include <string>
#include <utility>

#include "objects/gateways.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/tools.h"

namespace zyt::objects {

namespace {

struct Network {
  std::string text;  // network form, "192.168.50.0/24"
  int prefix = 0;
  bool v4 = false;
};

// The network of a CIDR text as the kernel knows it: an IPv4-mapped network
// turns into its IPv4 form, so its prefix is the one that counts.
std::optional<Network> networkOf(std::string_view cidr, Error* parseError = nullptr) {
  net::CIDR parsed;
  if (Error err = net::parseCIDR(cidr, parsed)) {
    if (parseError) *parseError = err;
    return std::nullopt;
  }
  Network n;
  n.text = parsed.net.str();
  n.v4 = parsed.net.ip.is4();
  n.prefix = std::stoi(n.text.substr(n.text.rfind('/') + 1));
  return n;
}

// The values of a stored route as they reach ip's arguments.
Error checkStoredRoute(const StaticRoute& route, bool needGateway) {
  const auto net = networkOf(route.destination);
  if (!net || net->text != route.destination) {
    return errorf("destination {} is not a network in canonical form",
                  text::quote(route.destination));
  }
  if (net->prefix == 0) return Error("a default route");
  if (needGateway || !route.gateway.empty()) {
    const auto hop = net::parseIP(route.gateway);
    if (!hop || hop->str() != route.gateway) {
      return errorf("gateway {} is not an address in canonical form", text::quote(route.gateway));
    }
    if (hop->is4() != net->v4) return Error("gateway and destination differ in family");
  }
  if (!route.interface.empty()) return checkRouteInterface(route.interface);
  return {};
}

}  // namespace

Error validateStaticRoute(StaticRoute& route) {
  route.destination = std::string(text::trimSpace(route.destination));
  route.gateway = std::string(text::trimSpace(route.gateway));
  route.interface = std::string(text::trimSpace(route.interface));
  if (route.destination.empty()) {
    return Error("destination is required (e.g. 192.168.50.0/24)");
  }
  Error parseError;
  const auto net = networkOf(route.destination, &parseError);
  if (!net) {
    return errorf("destination must be a CIDR like 192.168.50.0/24: {}", parseError.message());
  }
  route.destination = net->text;
  if (net->prefix == 0) {
    return Error("default routes (0.0.0.0/0, ::/0) are managed under Gateways, not here");
  }
  if (route.gateway.empty()) return Error("gateway (next-hop IP) is required");
  const auto hop = net::parseIP(route.gateway);
  if (!hop) return Error("gateway must be a valid IP address");
  if (hop->is4() != net->v4) {
    return Error("gateway and destination must be the same IP family (both IPv4 or both IPv6)");
  }
  route.gateway = hop->str();
  if (!route.interface.empty()) {
    if (Error err = checkRouteInterface(route.interface)) return err;
  }
  return {};
}

Error applyStaticRoutes(const std::vector<StaticRoute>& routes) {
  Error first;
  for (const StaticRoute& route : routes) {
    if (!route.enabled) {
      delStaticRoute(route);
      continue;
    }
    if (Error err = checkStoredRoute(route, true)) {
      if (!first) {
        first =
            errorf("route {} via {}: refused: {}", route.destination, route.gateway, err.message());
      }
      continue;
    }
    std::vector<std::string> args = {"route", "replace", route.destination, "via", route.gateway};
    if (!route.interface.empty()) {
      args.push_back("dev");
      args.push_back(route.interface);
    }
    const RunResult r = tools::ip(std::move(args), {.combinedOutput = true});
    if (r.error && !first) {
      first = errorf("route {} via {}: {}: {}", route.destination, route.gateway, r.error.message(),
                     text::trimSpace(r.out));
    }
  }
  return first;
}

void delStaticRoute(const StaticRoute& route) {
  if (checkStoredRoute(route, false)) return;
  std::vector<std::string> args = {"route", "del", route.destination};
  if (!route.gateway.empty()) {
    args.push_back("via");
    args.push_back(route.gateway);
  }
  if (!route.interface.empty()) {
    args.push_back("dev");
    args.push_back(route.interface);
  }
  (void)tools::ip(std::move(args), {.combinedOutput = true});
}

}  // namespace zyt::objects
