#include "objects/route_rollback.h"

#include <re2/re2.h>

#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "objects/gateways.h"
#include "objects/static_routes.h"
#include "platform/ifname.h"
#include "platform/json.h"
#include "platform/json_value.h"
#include "platform/netaddr.h"
#include "platform/text.h"
#include "platform/tools.h"

namespace zyt::objects {

namespace {

constexpr int64_t kLastGatewayTable = kFirstGatewayTable + (kLastGatewayMark - kFirstGatewayMark);

// The entries of an "ip -j" listing; none when ip fails (a table that does
// not exist is no failure worth more).
json::Value listIP(const std::string& family, std::vector<std::string> args) {
  args.insert(args.begin(), {family, "-j"});
  const RunResult r = tools::run("ip", std::move(args));
  json::Value v = json::Value::array();
  if (r.error || text::trimSpace(r.out).empty()) return v;
  if (json::parseWhole(r.out, v) || !v.is_array()) return json::Value::array();
  return v;
}

std::string textOf(const json::Value& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

bool plainWord(const std::string& s) {
  static const RE2 word("[a-z0-9_]{1,32}");
  return RE2::FullMatch(s, word);
}

// A route as "ip route add" takes it back, or nothing when a value is not
// one ip would read as it was listed.
std::optional<std::vector<std::string>> routeAdd(const std::string& family,
                                                 const json::Value& route,
                                                 const std::string& table) {
  std::vector<std::string> args = {family, "route", "add"};
  const std::string type = textOf(route, "type");
  if (!type.empty()) {
    if (!plainWord(type)) return std::nullopt;
    args.push_back(type);
  }
  const std::string dst = textOf(route, "dst");
  net::CIDR cidr;
  if (dst != "default" && !net::parseIP(dst) && net::parseCIDR(dst, cidr)) return std::nullopt;
  args.push_back(dst);
  if (const std::string via = textOf(route, "gateway"); !via.empty()) {
    const auto hop = net::parseIP(via);
    if (!hop) return std::nullopt;
    args.insert(args.end(), {"via", hop->str()});
  }
  if (const std::string dev = textOf(route, "dev"); !dev.empty()) {
    if (!validIfaceName(dev) || dev.front() == '-') return std::nullopt;
    args.insert(args.end(), {"dev", dev});
  }
  for (const auto& [key, word] :
       {std::pair{"protocol", "proto"}, std::pair{"scope", "scope"}}) {
    const std::string v = textOf(route, key);
    if (v.empty()) continue;
    if (!plainWord(v)) return std::nullopt;
    args.insert(args.end(), {word, v});
  }
  if (const auto it = route.find("metric"); it != route.end() && it->is_number_unsigned()) {
    args.insert(args.end(), {"metric", std::to_string(it->get<uint64_t>())});
  }
  if (const std::string src = textOf(route, "prefsrc"); !src.empty()) {
    const auto a = net::parseIP(src);
    if (!a) return std::nullopt;
    args.insert(args.end(), {"src", a->str()});
  }
  if (const auto it = route.find("flags"); it != route.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (f.is_string() && f.get<std::string>() == "onlink") args.push_back("onlink");
    }
  }
  args.insert(args.end(), {"table", table});
  return args;
}

std::optional<int64_t> gatewayTableOf(const std::string& text) {
  int64_t n = 0;
  if (text::atoi(text, n) || n < kFirstGatewayTable || n > kLastGatewayTable) return std::nullopt;
  return n;
}

void undoGatewayState(const std::string& family, const std::vector<GatewayDef>& gateways,
                      IpCommands& out) {
  // Tables: those of the range that hold routes now, and those the apply fills.
  std::map<int64_t, std::vector<json::Value>> tables;
  for (const json::Value& r : listIP(family, {"route", "show", "table", "all"})) {
    if (const auto t = gatewayTableOf(textOf(r, "table"))) tables[*t].push_back(r);
  }
  // Policy rules: those of the range now (with their priorities), and those
  // the apply adds.
  // A mark is written as ip takes it back, with the gateway mask when the
  // rule has it ("0x1000/0xffff").
  std::vector<std::pair<std::string, std::string>> rulesNow;  // mark, priority
  std::set<std::pair<std::string, int64_t>> marks;
  for (const json::Value& r : listIP(family, {"rule", "show"})) {
    const std::string fwmask = textOf(r, "fwmask");
    const auto t = gatewayTableOf(textOf(r, "table"));
    if (!t || (!fwmask.empty() && fwmask != kGatewayMarkMask) ||
        !RE2::FullMatch(textOf(r, "fwmark"), "0x[0-9a-f]{1,8}")) {
      continue;
    }
    const std::string mark = textOf(r, "fwmark") + (fwmask.empty() ? "" : "/" + fwmask);
    const auto prio = r.find("priority");
    rulesNow.emplace_back(mark, prio != r.end() && prio->is_number_unsigned()
                                    ? std::to_string(prio->get<uint64_t>())
                                    : "");
    marks.emplace(mark, *t);
  }
  std::map<std::string, int64_t> tableOfMark;
  for (const auto& [mark, table] : marks) tableOfMark[mark] = table;
  for (const GatewayDef& gw : gateways) {
    const auto hop = net::parseIP(gw.next_hop_ip);
    if (!hop || (family == "-4") != hop->is4() || !gatewayTableOf(std::to_string(gw.table_id))) {
      continue;
    }
    tables.try_emplace(gw.table_id);
    const std::string mark = fmt::format("0x{:x}/{}", gw.fwmark, kGatewayMarkMask);
    marks.emplace(mark, gw.table_id);
    tableOfMark.try_emplace(mark, gw.table_id);
  }
  for (const auto& [table, routes] : tables) {
    const std::string t = std::to_string(table);
    out.push_back({family, "route", "flush", "table", t});
    for (const json::Value& r : routes) {
      if (auto add = routeAdd(family, r, t)) out.push_back(std::move(*add));
    }
  }
  for (const auto& [mark, table] : marks) {
    out.push_back({family, "rule", "del", "fwmark", mark, "lookup", std::to_string(table)});
  }
  for (const auto& [mark, prio] : rulesNow) {
    std::vector<std::string> add = {family, "rule", "add", "fwmark", mark, "lookup",
                                    std::to_string(tableOfMark[mark])};
    if (!prio.empty()) add.insert(add.end(), {"priority", prio});
    out.push_back(std::move(add));
  }
}

// The main table's routes an apply of `statics` can change, by the route
// each is apart from its protocol (an apply that takes over a route the
// same in all else changes nothing that matters), with the command that
// adds it back as it was listed.
using MainRoutes = std::map<std::vector<std::string>, std::vector<std::string>>;

MainRoutes mainRoutesNow(const std::vector<StaticRoute>& statics) {
  MainRoutes out;
  auto take = [&](const std::string& family, const json::Value& r) {
    auto add = routeAdd(family, r, "main");
    if (!add) return;
    json::Value bare = r;
    bare.erase("protocol");
    if (auto key = routeAdd(family, bare, "main")) out.try_emplace(std::move(*key), std::move(*add));
  };
  for (const std::string family : {"-4", "-6"}) {
    for (const json::Value& r : ownedStaticRoutes(family)) take(family, r);
  }
  std::set<std::string> seen;
  for (const StaticRoute& sr : statics) {
    net::CIDR cidr;
    if (net::parseCIDR(sr.destination, cidr)) continue;
    const std::string dst = cidr.net.str();
    if (!seen.insert(dst).second) continue;
    const std::string family = cidr.net.ip.is4() ? "-4" : "-6";
    for (const json::Value& r : listIP(family, {"route", "show", "table", "main", "exact", dst})) {
      take(family, r);
    }
  }
  return out;
}

}  // namespace

std::function<IpCommands()> routesUndo(const std::vector<GatewayDef>& gateways,
                                       const std::vector<StaticRoute>& statics) {
  IpCommands gatewayState;
  undoGatewayState("-4", gateways, gatewayState);
  undoGatewayState("-6", gateways, gatewayState);
  return [gatewayState = std::move(gatewayState), statics, before = mainRoutesNow(statics)] {
    IpCommands out = gatewayState;
    const MainRoutes after = mainRoutesNow(statics);
    // What the apply added goes first, so that a route it replaced can
    // come back in its place.
    for (const auto& [key, add] : after) {
      if (before.contains(key)) continue;
      std::vector<std::string> del = add;
      del[2] = "del";
      out.push_back(std::move(del));
    }
    for (const auto& [key, add] : before) {
      if (!after.contains(key)) out.push_back(add);
    }
    return out;
  };
}

}  // namespace zyt::objects
