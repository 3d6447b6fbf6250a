#include "firewall/objects/zones_api.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "firewall/model/config_store.h"
#include "firewall/objects/zones.h"
#include "platform/gotext.h"

namespace zyt::objects {

namespace {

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

// "zone_" + Unix nanoseconds, strictly increasing within the process so that
// two creations in the same nanosecond still get distinct ids.
int64_t nextZoneStamp() {
  static std::mutex mu;
  static int64_t last = 0;
  std::lock_guard lk(mu);
  last = std::max(go::nowUnixNano(), last + 1);
  return last;
}

auto findZone(json::Slice<Zone>& zones, const std::string& id) {
  return std::find_if(zones.begin(), zones.end(), [&](const Zone& z) { return z.id == id; });
}

bool nameTaken(const json::Slice<Zone>& zones, const std::string& name, const Zone* except) {
  return std::any_of(zones.begin(), zones.end(),
                     [&](const Zone& z) { return &z != except && z.name == name; });
}

}  // namespace

api::Result handleFirewallZonesGET(const api::Request&) {
  return api::Reply::json(200, zonesReply{firewall::readFirewallConfigV2().zones, validZoneTrust});
}

api::Result handleFirewallZonesPOST(const api::Request& req) {
  Zone zone = req.decode<Zone>();
  if (auto err = validateZone(zone)) return api::Failure{400, err.message()};
  const auto r = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    if (nameTaken(cfg.zones, zone.name, nullptr)) {
      return config::refuse(409, "zone name already exists");
    }
    std::string id;
    do {
      id = "zone_" + std::to_string(nextZoneStamp());
    } while (findZone(cfg.zones, id) != cfg.zones.end());
    zone.id = id;
    zone.builtin = false;
    cfg.zones.push_back(zone);
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  return api::Reply::json(201, zone);
}

// Replace and delete look the zone up inside their own cycle: an unknown id
// answers 404 before the body is judged.
api::Result handleFirewallZonePUT(const api::Request& req) {
  const std::string id = req.param("id");
  Zone body;
  const bool badBody = !req.tryDecode(body);
  Zone stored;
  const auto r = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    const auto it = findZone(cfg.zones, id);
    if (it == cfg.zones.end()) return config::refuse(404, "zone not found");
    if (badBody) return config::refuse(400, "invalid body");
    Zone zone = body;
    zone.id = it->id;
    zone.builtin = it->builtin;
    if (it->builtin) {
      zone.name = it->name;
      zone.trust = it->trust;
    }
    if (nameTaken(cfg.zones, zone.name, &*it)) {
      return config::refuse(409, "zone name already exists");
    }
    if (auto verr = validateZone(zone)) return config::refuse(400, verr.message());
    const std::string oldName = it->name;
    *it = zone;
    if (zone.name != oldName) renameZoneInRules(cfg.rules, oldName, zone.name);
    stored = std::move(zone);
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  return api::Reply::json(200, stored);
}

api::Result handleFirewallZoneDELETE(const api::Request& req) {
  const std::string id = req.param("id");
  const auto r = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    const auto it = findZone(cfg.zones, id);
    if (it == cfg.zones.end()) return config::refuse(404, "zone not found");
    if (it->builtin) return config::refuse(403, "cannot delete built-in zone");
    if (const auto users = rulesUsingZone(cfg.rules, it->name); !users.empty()) {
      return config::refuse(409, fmt::format("zone is used by {} rule(s)", users.size()));
    }
    cfg.zones.erase(it);
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  return api::Reply::json(200, deletedReply{id});
}

api::Result handleFirewallZoneOther(const api::Request& req) {
  const std::string id = req.param("id");
  const auto cfg = firewall::readFirewallConfigV2();
  const bool found = std::any_of(cfg.zones.begin(), cfg.zones.end(),
                                 [&](const Zone& z) { return z.id == id; });
  if (!found) return api::Failure{404, "zone not found"};
  return api::Failure{405, "method not allowed"};
}

}  // namespace zyt::objects
