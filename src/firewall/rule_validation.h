#pragma once
// The checks a rule passes before the rules API saves it: its own values
// against the value tables, its alias and schedule references, and every
// value that reaches the ruleset unquoted or inside quotes against what nft
// accepts, so that a bad value is refused when it is typed. The first failed
// check ends the validation; the caller prefixes its message with the rule's
// index. Zones and the never-match test are checked separately, afterwards.
#include <map>
#include <string>

#include "model/endpoint.h"
#include "model/firewall_v2.h"
#include "model/object_records.h"
#include "platform/error.h"

namespace zyt::firewall {

using AliasesByName = objects::AliasMap;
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

}  // namespace zyt::firewall
