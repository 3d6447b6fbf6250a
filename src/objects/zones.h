#pragma once
// Zones: named sets of interfaces with a trust level, named by rules in their
// source and destination zone lists. Four are built in (lan, wan, dmz, vpn)
// and hold the interfaces of the role of the same name.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/firewall_v2.h"
#include "objects/effective_roles.h"
#include "model/object_records.h"
#include "platform/error.h"

namespace zyt::objects {

struct BuiltinZone {
  std::string_view name;
  std::string_view description;
  std::string_view trust;
};

// In the order the seed adds them.
inline constexpr std::array<BuiltinZone, 4> builtinZones = {{
    {"lan", "Private trusted network", "trusted"},
    {"wan", "Untrusted external network", "untrusted"},
    {"dmz", "Semi-trusted server segment", "dmz"},
    {"vpn", "Remote VPN users", "vpn"},
}};

inline const std::vector<std::string> validZoneTrust = {"trusted", "untrusted", "dmz", "vpn"};

using ZoneMap = std::map<std::string, Zone>;

// Start-up: adds the built-in zones missing by name (a user zone of the same
// name keeps one out) and sets the built-in zones' interfaces from the roles;
// saves only when something changed.
Error seedBuiltinZones();

// The name pattern, the trust value and the interface names.
Error validateZone(const Zone& zone);

// "source zone "x" does not exist" for the first unknown name, source zones
// before destination zones.
Error validateRuleZones(const firewall::FirewallRuleV2& rule, const ZoneMap& zones);

// Name → zone; of two zones with one name the later wins.
ZoneMap zonesMap(const json::Slice<Zone>& zones);

// Copies whose empty interface lists become null, for callers that fill
// zones without touching the stored configuration.
json::Slice<Zone> cloneZones(const json::Slice<Zone>& zones);

// The interfaces of the named zones in order, each once; unknown names skipped.
std::vector<std::string> resolveZonesToIfaces(const std::vector<std::string>& names,
                                              const ZoneMap& zones);

// Nothing when the list is empty, a name is unknown or a named zone has no
// interfaces; otherwise resolveZonesToIfaces.
std::optional<std::vector<std::string>> zonesResolveToIfaces(const std::vector<std::string>& names,
                                                             const ZoneMap& zones);

// The first known name whose zone has no interfaces.
std::optional<std::string> zoneHasNoInterfaces(const std::vector<std::string>& names,
                                               const ZoneMap& zones);

// Sets every built-in zone's interfaces to those of its role (sorted), unless
// they already hold the same names in another order; logs each change. The
// caller saves the section.
bool reconcileBuiltinZoneInterfaces(firewall::FirewallConfigV2& cfg, const RoleMap& roles);

// Gives built-in zones without interfaces those of their role; a zone with
// interfaces is never touched. Nothing (not even an empty map) when the role
// map is empty; otherwise zone name → interfaces filled in.
std::optional<std::map<std::string, std::vector<std::string>>> fillEmptyBuiltinZonesQuiet(
    firewall::FirewallConfigV2& cfg, const RoleMap& roles);

// Name → zone as a render sees them: a copy with the built-in zones filled
// quietly from the roles; the caller's zones are not changed.
ZoneMap zonesMapAsRendered(const json::Slice<Zone>& zones, const RoleMap& roles);

// The same, logging each filled zone by name; true when any was filled.
bool fillEmptyBuiltinZones(firewall::FirewallConfigV2& cfg, const RoleMap& roles);

// The same names the same number of times, in any order.
bool sameStringSet(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Renames the zone in every rule's source and destination zones (duplicates
// included); the ids of the rules changed.
std::vector<std::string> renameZoneInRules(json::Slice<firewall::FirewallRuleV2>& rules,
                                           const std::string& oldName,
                                           const std::string& newName);

// The ids of the rules naming the zone in either list, each rule once.
std::vector<std::string> rulesUsingZone(const json::Slice<firewall::FirewallRuleV2>& rules,
                                        const std::string& name);

}  // namespace zyt::objects
