#include "objects/zones.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "model/config_store.h"
#include "platform/text.h"
#include "platform/ifname.h"
#include "platform/log.h"

namespace zyt::objects {

namespace {

// Role → its interfaces in byte order (the map iterates sorted).
std::map<std::string, std::vector<std::string>> interfacesByRole(const RoleMap& roles) {
  std::map<std::string, std::vector<std::string>> byRole;
  for (const auto& [name, role] : roles) {
    if (role.empty() || role == "unassigned") continue;
    byRole[role].push_back(name);
  }
  return byRole;
}

}  // namespace

Error validateZone(const Zone& zone) {
  if (!RE2::FullMatch(zone.name, aliasNameRegex())) {
    return Error("zone name must match ^[a-z][a-z0-9_]{0,30}$");
  }
  if (!text::contains(validZoneTrust, zone.trust)) {
    return Error("trust must be one of: trusted, untrusted, dmz, vpn");
  }
  for (const std::string& iface : zone.interfaces) {
    if (!validIfaceName(iface)) {
      return errorf("invalid interface name {}: use 1 to 15 letters, digits or _.-:@+",
                    text::quote(iface));
    }
  }
  return {};
}

Error validateRuleZones(const firewall::FirewallRuleV2& rule, const ZoneMap& zones) {
  for (const std::string& name : rule.source_zones) {
    if (!zones.contains(name)) return errorf("source zone {} does not exist", text::quote(name));
  }
  for (const std::string& name : rule.destination_zones) {
    if (!zones.contains(name)) {
      return errorf("destination zone {} does not exist", text::quote(name));
    }
  }
  return {};
}

ZoneMap zonesMap(const json::Slice<Zone>& zones) {
  ZoneMap m;
  for (const Zone& z : zones) m[z.name] = z;
  return m;
}

json::Slice<Zone> cloneZones(const json::Slice<Zone>& zones) {
  json::Slice<Zone> out = json::Slice<Zone>::emptyList();
  out.reserve(zones.size());
  for (const Zone& z : zones) {
    out.push_back(z);
    if (out.back().interfaces.empty()) out.back().interfaces.setNil();
  }
  return out;
}

std::vector<std::string> resolveZonesToIfaces(const std::vector<std::string>& names,
                                              const ZoneMap& zones) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    const auto it = zones.find(name);
    if (it == zones.end()) continue;
    // A zone holds a handful of interfaces: a scan beats a set of copies.
    for (const std::string& iface : it->second.interfaces) {
      if (std::find(out.begin(), out.end(), iface) == out.end()) out.push_back(iface);
    }
  }
  return out;
}

std::optional<std::vector<std::string>> zonesResolveToIfaces(const std::vector<std::string>& names,
                                                             const ZoneMap& zones) {
  if (names.empty()) return std::nullopt;
  for (const std::string& name : names) {
    const auto it = zones.find(name);
    if (it == zones.end() || it->second.interfaces.empty()) return std::nullopt;
  }
  std::vector<std::string> ifaces = resolveZonesToIfaces(names, zones);
  if (ifaces.empty()) return std::nullopt;
  return ifaces;
}

std::optional<std::string> zoneHasNoInterfaces(const std::vector<std::string>& names,
                                               const ZoneMap& zones) {
  for (const std::string& name : names) {
    const auto it = zones.find(name);
    if (it != zones.end() && it->second.interfaces.empty()) return name;
  }
  return std::nullopt;
}

bool sameStringSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::unordered_map<std::string_view, int64_t> count;
  for (const std::string& s : a) ++count[s];
  for (const std::string& s : b) {
    if (--count[s] < 0) return false;
  }
  return true;
}

bool reconcileBuiltinZoneInterfaces(firewall::FirewallConfigV2& cfg, const RoleMap& roles) {
  const auto byRole = interfacesByRole(roles);
  bool changed = false;
  for (Zone& zone : cfg.zones) {
    if (!zone.builtin) continue;
    const auto it = byRole.find(zone.name);
    const std::vector<std::string> wanted = it == byRole.end() ? std::vector<std::string>{}
                                                               : it->second;
    if (sameStringSet(zone.interfaces, wanted)) continue;
    zone.interfaces = json::Slice<std::string>(wanted);  // [] rather than null when empty
    logf("zone {}: interfaces set to {} from interface roles", text::quote(zone.name),
         text::list(wanted));
    changed = true;
  }
  return changed;
}

std::optional<std::map<std::string, std::vector<std::string>>> fillEmptyBuiltinZonesQuiet(
    firewall::FirewallConfigV2& cfg, const RoleMap& roles) {
  if (roles.empty()) return std::nullopt;
  const auto byRole = interfacesByRole(roles);
  std::map<std::string, std::vector<std::string>> filled;
  for (Zone& zone : cfg.zones) {
    if (!zone.builtin || !zone.interfaces.empty()) continue;
    const auto it = byRole.find(zone.name);
    if (it == byRole.end() || it->second.empty()) continue;
    zone.interfaces = json::Slice<std::string>(it->second);
    filled[zone.name] = it->second;
  }
  return filled;
}

ZoneMap zonesMapAsRendered(const json::Slice<Zone>& zones, const RoleMap& roles) {
  firewall::FirewallConfigV2 filled;
  filled.zones = cloneZones(zones);
  fillEmptyBuiltinZonesQuiet(filled, roles);
  return zonesMap(filled.zones);
}

bool fillEmptyBuiltinZones(firewall::FirewallConfigV2& cfg, const RoleMap& roles) {
  const auto filled = fillEmptyBuiltinZonesQuiet(cfg, roles);
  if (!filled) return false;
  for (const auto& [name, ifaces] : *filled) {
    logf("zone {} was empty at render; filled with {} from interface roles", text::quote(name),
         text::list(ifaces));
  }
  return !filled->empty();
}

std::vector<std::string> renameZoneInRules(json::Slice<firewall::FirewallRuleV2>& rules,
                                           const std::string& oldName,
                                           const std::string& newName) {
  std::vector<std::string> changed;
  for (firewall::FirewallRuleV2& rule : rules) {
    bool hit = false;
    for (auto* list : {&rule.source_zones, &rule.destination_zones}) {
      for (std::string& name : *list) {
        if (name != oldName) continue;
        name = newName;
        hit = true;
      }
    }
    if (hit) changed.push_back(rule.id);
  }
  return changed;
}

std::vector<std::string> rulesUsingZone(const json::Slice<firewall::FirewallRuleV2>& rules,
                                        const std::string& name) {
  return firewall::ruleIdsWhere(rules, [&](const firewall::FirewallRuleV2& rule) {
    return text::contains(rule.source_zones, name) || text::contains(rule.destination_zones, name);
  });
}

Error seedBuiltinZones() {
  // Through the store's cycle rather than a plain read and write: a section
  // that cannot be decoded must not be replaced by defaults plus zones.
  const auto r = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    bool changed = false;
    std::set<std::string> names;
    for (const Zone& z : cfg.zones) names.insert(z.name);
    for (const BuiltinZone& b : builtinZones) {
      if (names.contains(std::string(b.name))) continue;
      Zone z;
      z.id = "zone_builtin_" + std::string(b.name);
      z.name = b.name;
      z.description = b.description;
      z.interfaces = json::Slice<std::string>::emptyList();
      z.trust = b.trust;
      z.builtin = true;
      cfg.zones.push_back(std::move(z));
      changed = true;
    }
    if (reconcileBuiltinZoneInterfaces(cfg, effectiveIfaceRoles())) changed = true;
    return changed ? config::write() : config::unchanged();
  });
  return r.error;
}

}  // namespace zyt::objects
