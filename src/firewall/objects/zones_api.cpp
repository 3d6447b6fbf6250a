#include "firewall/objects/zones_api.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/reply.h"
#include "core/router.h"
#include "core/sessions.h"
#include "firewall/model/config_store.h"
#include "firewall/objects/zones.h"
#include "platform/gotext.h"

namespace zyt::objects {

namespace {

constexpr std::string_view kItemPrefix = "/api/firewall/zones/";

struct zonesReply {
  json::Slice<Zone> zones;
  std::vector<std::string> valid_trust;
  static constexpr std::string_view jsonName = "zonesReply";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("zones", &zonesReply::zones),
                      json::field("valid_trust", &zonesReply::valid_trust)};
  }
};

struct deletedReply {
  std::string deleted;
  static constexpr std::string_view jsonName = "deletedReply";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("deleted", &deletedReply::deleted)};
  }
};

// A request refused inside the read-modify-write cycle; the cycle is
// abandoned, so nothing is written.
struct Refusal {
  int status = 0;
  std::string message;
  Error refuse(int st, std::string msg) {
    status = st;
    message = std::move(msg);
    return Error(message);
  }
};

// "zone_" + Unix nanoseconds, strictly increasing within the process so that
// two creations in the same nanosecond still get distinct ids.
int64_t nextZoneStamp() {
  static std::mutex mu;
  static int64_t last = 0;
  std::lock_guard lk(mu);
  last = std::max(go::nowUnixNano(), last + 1);
  return last;
}

void finish(httplib::Response& res, const Refusal& refusal, const Error& err) {
  if (refusal.status) return core::writeErr(res, refusal.status, refusal.message);
  core::writeErr(res, 500, err.message());
}

auto findZone(json::Slice<Zone>& zones, const std::string& id) {
  return std::find_if(zones.begin(), zones.end(), [&](const Zone& z) { return z.id == id; });
}

bool nameTaken(const json::Slice<Zone>& zones, const std::string& name, const Zone* except) {
  return std::any_of(zones.begin(), zones.end(),
                     [&](const Zone& z) { return &z != except && z.name == name; });
}

void createZone(const httplib::Request& req, httplib::Response& res) {
  Zone zone;
  if (json::decodeFirst(req.body, zone)) return core::writeErr(res, 400, "invalid body");
  if (auto err = validateZone(zone)) return core::writeErr(res, 400, err.message());
  Refusal refusal;
  const Error err = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    if (nameTaken(cfg.zones, zone.name, nullptr)) {
      return refusal.refuse(409, "zone name already exists");
    }
    std::string id;
    do {
      id = "zone_" + std::to_string(nextZoneStamp());
    } while (findZone(cfg.zones, id) != cfg.zones.end());
    zone.id = id;
    zone.builtin = false;
    cfg.zones.push_back(zone);
    return Error();
  });
  if (err) return finish(res, refusal, err);
  core::writeJSON(res, 201, zone);
}

void replaceZone(const httplib::Request& req, httplib::Response& res, const std::string& id) {
  Zone body;
  const bool badBody = static_cast<bool>(json::decodeFirst(req.body, body));
  Refusal refusal;
  Zone stored;
  const Error err = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    const auto it = findZone(cfg.zones, id);
    if (it == cfg.zones.end()) return refusal.refuse(404, "zone not found");
    if (badBody) return refusal.refuse(400, "invalid body");
    Zone zone = body;
    zone.id = it->id;
    zone.builtin = it->builtin;
    if (it->builtin) {
      zone.name = it->name;
      zone.trust = it->trust;
    }
    if (nameTaken(cfg.zones, zone.name, &*it)) {
      return refusal.refuse(409, "zone name already exists");
    }
    if (auto verr = validateZone(zone)) return refusal.refuse(400, verr.message());
    const std::string oldName = it->name;
    *it = zone;
    if (zone.name != oldName) renameZoneInRules(cfg.rules, oldName, zone.name);
    stored = std::move(zone);
    return Error();
  });
  if (err) return finish(res, refusal, err);
  core::writeJSON(res, 200, stored);
}

void deleteZone(httplib::Response& res, const std::string& id) {
  Refusal refusal;
  const Error err = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    const auto it = findZone(cfg.zones, id);
    if (it == cfg.zones.end()) return refusal.refuse(404, "zone not found");
    if (it->builtin) return refusal.refuse(403, "cannot delete built-in zone");
    if (const auto users = rulesUsingZone(cfg.rules, it->name); !users.empty()) {
      return refusal.refuse(409, fmt::format("zone is used by {} rule(s)", users.size()));
    }
    cfg.zones.erase(it);
    return Error();
  });
  if (err) return finish(res, refusal, err);
  core::writeJSON(res, 200, deletedReply{id});
}

}  // namespace

void handleFirewallZones(const httplib::Request& req, httplib::Response& res) {
  if (!core::currentSession(req)) return core::writeErr(res, 401, "not authenticated");
  if (req.method == "GET") {
    return core::writeJSON(res, 200, zonesReply{firewall::readFirewallConfigV2().zones,
                                                validZoneTrust});
  }
  if (req.method == "POST") return createZone(req, res);
  core::writeMethodNotAllowed(res);
}

void handleFirewallZone(const httplib::Request& req, httplib::Response& res) {
  if (!core::currentSession(req)) return core::writeErr(res, 401, "not authenticated");
  const std::string path = core::parseRequestTarget(req.target).path;
  const std::string id =
      path.starts_with(kItemPrefix) ? path.substr(kItemPrefix.size()) : std::string();
  // Replace and delete look the zone up inside their own cycle.
  if (req.method == "PUT") return replaceZone(req, res, id);
  if (req.method == "DELETE") return deleteZone(res, id);
  const auto cfg = firewall::readFirewallConfigV2();
  const bool found = std::any_of(cfg.zones.begin(), cfg.zones.end(),
                                 [&](const Zone& z) { return z.id == id; });
  if (!found) return core::writeErr(res, 404, "zone not found");
  core::writeMethodNotAllowed(res);
}

}  // namespace zyt::objects
