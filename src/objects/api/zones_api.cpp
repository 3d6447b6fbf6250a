#include "objects/api/zones_api.h"

#include "model/config_store.h"
#include "objects/applied_rules.h"
#include "objects/api/collection_api.h"
#include "objects/zones.h"

namespace zyt::objects {

core::CollectionRules<firewall::FirewallConfigV2, Zone> zoneCollection() {
  auto c = firewallCollection("zone", "zone_", "zones", &firewall::FirewallConfigV2::zones);
  c.validate = validateZone;
  c.moreListKeys = [](json::Writer& w) {
    w.key("valid_trust");
    json::encodeTo(w, validZoneTrust);
  };
  c.onCreate = [](Zone& z) { z.builtin = false; };
  c.onReplace = [](Zone& next, const Zone& stored) {
    next.builtin = stored.builtin;
    if (stored.builtin) {
      next.name = stored.name;
      next.trust = stored.trust;
    }
  };
  c.builtin = [](const Zone& z) { return z.builtin; };
  c.usedBy = [](const firewall::FirewallConfigV2& cfg, const Zone& z) {
    return rulesNamingSavedOrApplied(
        cfg, [&](const auto& rules) { return rulesUsingZone(rules, z.name); });
  };
  c.rename = [](firewall::FirewallConfigV2& cfg, const std::string& from, const std::string& to) {
    renameZoneInRules(cfg.rules, from, to);
  };
  return c;
}

}  // namespace zyt::objects

ZYT_COLLECTION_ROUTES_INSTANTIATE(zyt::firewall::FirewallConfigV2, zyt::objects::Zone);
