#pragma once
// Flood-protection settings ("dos" of the firewall section) and the default
// rate of each flood type.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json.h"

namespace zyt::inspection {

struct DosAttackConfig {
  std::string type;  // flood type, e.g. "syn_flood"
  bool source_applied = false;
  bool dest_applied = false;
  int64_t packet_rate = 0;  // packets per second
  int64_t burst = 0;        // packets

  static constexpr std::string_view jsonName = "DosAttackConfig";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("type", &DosAttackConfig::type),
                      field("source_applied", &DosAttackConfig::source_applied),
                      field("dest_applied", &DosAttackConfig::dest_applied),
                      field("packet_rate", &DosAttackConfig::packet_rate),
                      field("burst", &DosAttackConfig::burst)};
  }
};

struct DosConfig {
  bool enabled = false;
  bool antispoof = false;  // independent of `enabled`
  json::Slice<DosAttackConfig> attacks;

  static constexpr std::string_view jsonName = "DosConfig";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("enabled", &DosConfig::enabled),
                      field("antispoof", &DosConfig::antispoof, kOmitEmpty),
                      field("attacks", &DosConfig::attacks)};
  }
};

struct DosRate {
  int64_t packet_rate = 0;  // packets per second
  int64_t burst = 0;        // packets
  bool operator==(const DosRate&) const = default;
};

// Flood type to its default rate and burst; built once, safe to read from
// any thread and from other static initialisers.
const std::map<std::string, DosRate>& dosDefaultRates();

// Every flood type at its default rate, applied nowhere: what a section
// without attacks holds.
json::Slice<DosAttackConfig> defaultDosAttacks();

// A rate or burst below 1 is the type's default, so that the table never
// loads a zero limit; a type without a default keeps what it has.
void fillDosRates(DosConfig& dos);

// The setting of `type`: the stored one, else the type's default applied
// nowhere.
DosAttackConfig dosAttackSetting(const DosConfig& dos, const std::string& type);

}  // namespace zyt::inspection

ZYT_JSON_EXTERN(zyt::inspection::DosAttackConfig);
ZYT_JSON_EXTERN(zyt::inspection::DosConfig);
