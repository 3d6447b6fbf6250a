#pragma once
// The checks a rule passes before the rules API saves it: its own values
// against the value tables, its alias and schedule references, and every
// value that reaches the ruleset unquoted or inside quotes against what nft
// accepts, so that a bad value is refused when it is typed. The first failed
// check ends the validation. checkRules runs them over a submitted list with
// the zones, service groups and the never-match test.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/endpoint.h"
#include "model/firewall_v2.h"
#include "model/object_records.h"
#include "objects/zones.h"
#include "platform/config_file.h"
#include "platform/error.h"
#include "platform/json.h"

namespace zyt::firewall {

// What a rule's check needs of the aliases: each name's type.
using AliasesByName = std::map<std::string, std::string>;
// The aliases' types by name, the last of a name winning (as aliasesMap).
AliasesByName aliasTypes(const std::vector<objects::Alias>& aliases);
using SchedulesById = std::map<std::string, objects::Schedule>;

// May change the rule: an empty protocol becomes "any", and an endpoint
// (exclusions included) with an empty kind gets "any". The caller saves the
// rule as changed. When a check fails, the defaults of the checks before it
// may already be filled.
[[nodiscard]] Error validateRuleV2(FirewallRuleV2& rule, const AliasesByName& aliases,
                                   const SchedulesById& schedules);

// The same but for a value the compiler itself refuses and reports (an
// operating system it cannot test): what a restore asks, so that a rule an
// earlier release saved comes back.
[[nodiscard]] Error validateStoredRuleV2(FirewallRuleV2& rule, const AliasesByName& aliases,
                                         const SchedulesById& schedules);

// `label` names the field in messages: "source", "destination",
// "exclude_source" or "exclude_destination". May set an empty kind to "any".
[[nodiscard]] Error validateEndpoint(Endpoint& ep, const AliasesByName& aliases,
                                     const std::string& label);

// `label` is "source_port" or "destination_port". An empty kind is an error,
// not "any"; nothing is changed.
[[nodiscard]] Error validatePortSpec(const PortSpec& portSpec, const AliasesByName& aliases,
                                     const std::string& label);

// The rule id is the first word of its lines' comments, which is how the
// counters find their rule: at most 64 bytes, without blanks, quotes,
// backslashes or control characters. The rules API asks it of new ids only,
// so stored ids keep working.
[[nodiscard]] Error validateRuleID(const std::string& id);

// The never-match test (diagnostics/never_match.h) as the save asks it. The
// diagnostics are built on this library, so the caller hands the test in.
struct NeverMatchCheck {
  // Whether the submitted rule is judged again: new, or changed in a field
  // the test reads, with the saved rules keyed by id.
  bool (*inputsChanged)(const std::map<std::string, FirewallRuleV2>& saved,
                        const FirewallRuleV2& rule);
  // Why the rule can never match; empty when it can.
  std::string (*reason)(const FirewallRuleV2& rule, const objects::ZoneMap& zones);
};

// The save check of a submitted rule list against the saved configuration,
// in list order; the first failure refuses the whole save, its message
// prefixed with the rule's index. A rule without an id gets a fresh one, and
// each rule the defaults of validateRuleV2. A new id must pass
// validateRuleID; a stored rule saved again with the same protocol, service
// and group, or unchanged where the never-match test reads it, is not judged
// by that check again (the render refuses it).
[[nodiscard]] std::optional<config::Outcome> checkRules(std::vector<FirewallRuleV2>& rules,
                                                        const FirewallConfigV2& cfg,
                                                        const NeverMatchCheck& neverMatch);

// The chains "input", "forward" and "output", each "accept" or "drop".
[[nodiscard]] std::optional<config::Outcome> checkDefaultPolicy(
    const json::Map<std::string>& policy);

// Gives the rules the positions 10, 20, 30, ... in the order of their
// current positions (equal positions keep their list order); the list itself
// keeps its order.
void normalizeRulePositions(std::vector<FirewallRuleV2>& rules);

}  // namespace zyt::firewall
