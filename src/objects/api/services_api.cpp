#include "objects/api/services_api.h"

#include <re2/re2.h>

#include "model/config_store.h"
#include "objects/applied_rules.h"
#include "objects/api/collection_api.h"
#include "objects/services.h"

namespace zyt::objects {

core::CollectionRules<firewall::FirewallConfigV2, Service> serviceCollection() {
  auto c = firewallCollection("service", "svc_", "services", &firewall::FirewallConfigV2::services);
  c.validate = validateService;
  c.moreListKeysFrom = [](json::Writer& w, const firewall::FirewallConfigV2& cfg) {
    w.key("service_groups");
    json::encodeTo(w, cfg.service_groups);
  };
  c.onCreate = [](Service& s) { s.builtin = false; };
  c.onReplace = [](Service& next, const Service&) { next.builtin = false; };
  c.builtin = [](const Service& s) { return s.builtin; };
  c.builtinReadOnly = true;
  c.builtinMessage = "built-in service is read-only";
  c.usedBy = [](const firewall::FirewallConfigV2& cfg, const Service& s) {
    return rulesNamingSavedOrApplied(
        cfg, [&](const auto& rules) { return rulesUsingService(rules, s.name); });
  };
  c.rename = [](firewall::FirewallConfigV2& cfg, const std::string& from, const std::string& to) {
    renameServiceInRules(cfg.rules, from, to);
    renameServiceInGroups(cfg.service_groups, from, to);
  };
  c.usedByMessage = [](size_t n) { return fmt::format("service used by {} rule(s)", n); };
  // A group left listing a deleted service would merge fewer ports, or none:
  // a rule naming it would then match every port.
  c.heldBy = [](const firewall::FirewallConfigV2& cfg, const Service& s) -> std::string {
    const size_t n = groupsListingService(cfg.service_groups, s.name).size();
    return n == 0 ? "" : fmt::format("service listed by {} service group(s)", n);
  };
  return c;
}

core::CollectionRules<firewall::FirewallConfigV2, ServiceGroup> serviceGroupCollection() {
  auto c = firewallCollection("service group", "svcgrp_", "",
                              &firewall::FirewallConfigV2::service_groups);
  c.nameExistsMessage = "group name already exists";
  c.listGet = false;
  c.validate = [](const ServiceGroup& g) {
    if (!RE2::FullMatch(g.name, aliasNameRegex())) {
      return Error("name must match ^[a-z][a-z0-9_]{0,30}$");
    }
    return Error();
  };
  c.validateAgainst = validateServiceGroupMembers;
  c.replaceAgainst = validateServiceGroupMembers;
  c.replaceChecks = decltype(c)::ReplaceChecks::None;
  c.usedBy = [](const firewall::FirewallConfigV2& cfg, const ServiceGroup& g) {
    return rulesNamingSavedOrApplied(
        cfg, [&](const auto& rules) { return rulesUsingServiceGroup(rules, g.name); });
  };
  c.rename = [](firewall::FirewallConfigV2& cfg, const std::string& from, const std::string& to) {
    renameServiceGroupInRules(cfg.rules, from, to);
  };
  c.usedByMessage = [](size_t n) { return fmt::format("service group used by {} rule(s)", n); };
  return c;
}

}  // namespace zyt::objects

ZYT_COLLECTION_ROUTES_INSTANTIATE(zyt::firewall::FirewallConfigV2, zyt::objects::Service);
ZYT_COLLECTION_ROUTES_INSTANTIATE(zyt::firewall::FirewallConfigV2, zyt::objects::ServiceGroup);
