#include "diagnostics/transit_advisories.h"

#include <fmt/core.h>

#include <algorithm>

#include "firewall/compiler/chain_placement.h"
#include "diagnostics/exclusion_advisories.h"
#include "diagnostics/never_match.h"
#include "firewall/compiler/expressions.h"
#include "objects/effective_roles.h"
#include "platform/text.h"

namespace zyt::diagnostics {

using firewall::Endpoint;
using firewall::FirewallRuleV2;
using firewall::RuleRenderRefusal;

std::vector<RuleRenderRefusal> transitMatchAdvisories(const firewall::FirewallConfigV2& cfg,
                                                      const std::set<std::string>& reported,
                                                      const firewall::IfaceResolver& resolver) {
  // The zones as the compiler sees them at render time, on a private copy.
  firewall::FirewallConfigV2 filled = cfg;
  filled.zones = objects::cloneZones(cfg.zones);
  objects::fillEmptyBuiltinZonesQuiet(filled, objects::effectiveIfaceRoles());
  const objects::ZoneMap zones = objects::zonesMap(filled.zones);
  const firewall::AliasMap aliases = objects::aliasesMap(filled.aliases);

  std::vector<RuleRenderRefusal> out;
  for (const FirewallRuleV2& rule : filled.rules) {
    if (!rule.enabled || reported.count(rule.id)) continue;
    std::optional<RuleRenderRefusal> adv = localDestTransitAdvisory(rule, zones);
    if (!adv) adv = exclusionCancelsRuleAdvisory(rule, aliases);
    if (!adv) adv = exclusionFamilyGapAdvisory(rule, filled, aliases, resolver);
    if (adv) out.push_back(std::move(*adv));
  }
  return out;
}

}  // namespace zyt::diagnostics
