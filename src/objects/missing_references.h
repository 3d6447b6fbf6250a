#pragma once
// Rules that name an object the configuration does not hold. Such a rule is
// left out of the ruleset (or loses a match) at the next render, which an
// object edit's quiet re-apply runs: after a restore, the reply names them
// before that happens.
#include <string>
#include <string_view>
#include <vector>

#include "model/firewall_v2.h"
#include "platform/json.h"

namespace zyt::objects {

struct MissingReference {
  std::string rule_id;
  std::string description;
  std::string field;  // "source", "destination port", "schedule", ...
  std::string name;   // the object named (a schedule by its id)

  static constexpr std::string_view jsonName = "MissingReference";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    using R = MissingReference;
    return json::Fields{field("rule_id", &R::rule_id),
                        field("description", &R::description, kOmitEmpty),
                        field("field", &R::field), field("name", &R::name)};
  }
};

// Every reference of `rules` to an alias, zone, service, service group,
// gateway or schedule that `cfg` lacks, in rule order and field order; a rule
// id listed once per field and name.
std::vector<MissingReference> missingObjectReferences(
    const json::Slice<firewall::FirewallRuleV2>& rules, const firewall::FirewallConfigV2& cfg);

// The same for the saved rules, then for the rules as last applied (named
// as now), which a quiet re-apply loads; each rule, field and name once.
std::vector<MissingReference> savedOrAppliedMissingReferences(
    const firewall::FirewallConfigV2& cfg);

}  // namespace zyt::objects

ZYT_JSON_EXTERN(zyt::objects::MissingReference);
