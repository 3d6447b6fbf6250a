#include "objects/static_routes.h"

#include <optional>
#include <string>
#include <utility>

#include "objects/gateways.h"
#include "platform/json.h"
#include "platform/log.h"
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

// The route's destination in the stored network form ("10.1.2.3" as ip
// lists a host route is "10.1.2.3/32").
std::string listedNetwork(const std::string& dst) {
  if (const auto ip = net::parseIP(dst)) {
    return ip->str() + (ip->is4() ? "/32" : "/128");
  }
  const auto n = networkOf(dst);
  return n ? n->text : "";
}

std::string textOf(const json::Value& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

// Whether an enabled route of the list is the kernel's route.
bool listed(const json::Value& entry, const std::vector<StaticRoute>& routes) {
  const std::string dst = listedNetwork(textOf(entry, "dst"));
  for (const StaticRoute& r : routes) {
    if (!r.enabled || r.destination != dst || r.gateway != textOf(entry, "gateway")) continue;
    if (r.interface.empty() || r.interface == textOf(entry, "dev")) return true;
  }
  return false;
}

// Takes out the service's routes that the list no longer names. Values go
// back to ip only as it listed them and in forms it reads back.
void removeUnlisted(const std::vector<StaticRoute>& routes, std::vector<std::string>& failed) {
  for (const std::string family : {"-4", "-6"}) {
    for (const json::Value& entry : ownedStaticRoutes(family)) {
      if (listed(entry, routes)) continue;
      const std::string dst = listedNetwork(textOf(entry, "dst"));
      if (dst.empty()) continue;
      std::vector<std::string> args = {family, "route", "del", dst};
      if (const auto hop = net::parseIP(textOf(entry, "gateway"))) {
        args.insert(args.end(), {"via", hop->str()});
      }
      if (const std::string dev = textOf(entry, "dev"); !dev.empty() && !checkRouteInterface(dev)) {
        args.insert(args.end(), {"dev", dev});
      }
      if (const auto it = entry.find("metric"); it != entry.end() && it->is_number_unsigned()) {
        args.insert(args.end(), {"metric", std::to_string(it->get<uint64_t>())});
      }
      args.insert(args.end(), {"proto", kStaticRouteProtocol, "table", "main"});
      const std::string what = text::join(args, " ");
      if (const RunResult r = tools::run("ip", std::move(args), tools::kCombined); r.error) {
        failed.push_back(fmt::format("ip {}: {}: {}", what, r.error.message(), text::trimSpace(r.out)));
      }
    }
  }
}

}  // namespace

json::Value ownedStaticRoutes(const std::string& family) {
  const RunResult r = tools::run("ip",
      {family, "-j", "route", "show", "table", "main", "proto", kStaticRouteProtocol});
  json::Value v = json::Value::array();
  if (r.error || text::trimSpace(r.out).empty()) return v;
  if (json::parseWhole(r.out, v) || !v.is_array()) return json::Value::array();
  // ip leaves out what the filter already says.
  for (json::Value& entry : v) {
    if (entry.is_object()) entry["protocol"] = kStaticRouteProtocol;
  }
  return v;
}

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
  std::vector<std::string> failed;
  for (const StaticRoute& route : routes) {
    if (!route.enabled) {
      if (Error err = delStaticRoute(route)) failed.push_back(err.message());
      continue;
    }
    if (Error err = checkStoredRoute(route, true)) {
      failed.push_back(
          fmt::format("route {} via {}: refused: {}", route.destination, route.gateway, err.message()));
      continue;
    }
    std::vector<std::string> args = {"route", "replace", route.destination, "via", route.gateway};
    if (!route.interface.empty()) {
      args.push_back("dev");
      args.push_back(route.interface);
    }
    args.insert(args.end(), {"proto", kStaticRouteProtocol});
    const RunResult r = tools::run("ip", std::move(args), {.combinedOutput = true});
    if (r.error) {
      failed.push_back(fmt::format("route {} via {}: {}: {}", route.destination, route.gateway,
                                   r.error.message(), text::trimSpace(r.out)));
    }
  }
  removeUnlisted(routes, failed);
  return failed.empty() ? Error() : Error(text::join(failed, "; "));
}

Error delStaticRoute(const StaticRoute& route) {
  if (checkStoredRoute(route, false)) return {};
  std::vector<std::string> args = {"route", "del", route.destination};
  if (!route.gateway.empty()) {
    args.push_back("via");
    args.push_back(route.gateway);
  }
  if (!route.interface.empty()) {
    args.push_back("dev");
    args.push_back(route.interface);
  }
  const std::string what = "ip " + text::join(args, " ");
  const RunResult r = tools::run("ip", std::move(args), tools::kCombined);
  // A route that is not there is out already.
  if (!r.error || r.out.find("No such process") != std::string::npos) return {};
  return errorf("{}: {}: {}", what, r.error.message(), text::trimSpace(r.out));
}

}  // namespace zyt::objects
