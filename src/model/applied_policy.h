#pragma once
// The policy the kernel was last given: the rule list, default policy and
// NAT rules that the last successful load rendered, the names the objects
// had then (by id), the script loaded and nft's listing of the tables right
// after the load. Saved edits of rules stay out of the kernel until the
// confirmed apply loads them; every other load starts from this record.
#include <string>
#include <string_view>

#include "model/firewall_v2.h"
#include "platform/error.h"
#include "platform/json.h"

namespace zyt::firewall {

// Replaced whole at each successful load. The copy beside it is the record
// as it was before an apply that still awaits confirmation, put back when
// that apply is rolled back.
inline constexpr std::string_view kAppliedPolicyFile = "/var/lib/zyt/firewall-applied.json";
inline constexpr std::string_view kAppliedPolicyBeforeFile =
    "/var/lib/zyt/firewall-applied.before.json";
// The confirmed apply's lock file (while it runs) and its apply-id file
// (from arming the rollback until it is confirmed or undone, and after a
// rollback that fired): with the copy above, they say a rollback can come.
inline constexpr std::string_view kApplyLockFile = "/var/lib/zyt/firewall-apply.lock";
inline constexpr std::string_view kApplyIdFile = "/var/lib/zyt/firewall-apply.atid";

struct AppliedPolicy {
  json::Slice<FirewallRuleV2> rules;
  json::Map<std::string> default_policy;
  json::Slice<objects::NATRule> nat;
  // id → name of the objects rules name by name, as they were at the load.
  json::Map<std::string> alias_names;
  json::Map<std::string> zone_names;
  json::Map<std::string> service_names;
  json::Map<std::string> service_group_names;
  json::Map<std::string> gateway_names;
  json::Map<std::string> gateway_group_names;
  std::string script;   // the rendered script that was loaded
  std::string listing;  // nft's stateless, terse listing of the tables after it
  // Instead of the listing, which nft takes seconds to print for a large
  // policy: the ruleset generation right after the load ("cookie:id"),
  // while which the live tables are still the loaded ones.
  std::string loaded_generation;

  static constexpr std::string_view jsonName = "AppliedPolicy";
  static constexpr auto jsonFields() {
    using json::field;
    using A = AppliedPolicy;
    return json::Fields{
        field("rules", &A::rules),
        field("default_policy", &A::default_policy),
        field("nat", &A::nat),
        field("alias_names", &A::alias_names),
        field("zone_names", &A::zone_names),
        field("service_names", &A::service_names),
        field("service_group_names", &A::service_group_names),
        field("gateway_names", &A::gateway_names),
        field("gateway_group_names", &A::gateway_group_names),
        field("script", &A::script),
        field("listing", &A::listing),
        field("loaded_generation", &A::loaded_generation),
    };
  }
};

// The record, or an error when there is none or it cannot be decoded.
Error readAppliedPolicy(AppliedPolicy& out);

// The record the rollback of an apply awaiting confirmation would put back,
// or an error when none can come (or it cannot be decoded). The copy outlives
// a confirmation, so it counts only while an apply runs or its rollback is
// armed (a rollback that fired has moved it).
Error readRollbackPolicy(AppliedPolicy& out);

// The record of a machine where nothing was ever applied: no rules, no NAT,
// the default policy left to the compiler's defaults.
AppliedPolicy emptyAppliedPolicy();

// Fills the record's policy and object names from `cfg` (its script and
// listing are the caller's).
void takePolicyOf(const FirewallConfigV2& cfg, AppliedPolicy& rec);

// Replace-by-rename, so a crash leaves the old record or the new one.
Error writeAppliedPolicy(const AppliedPolicy& rec);

}  // namespace zyt::firewall

ZYT_JSON_EXTERN(zyt::firewall::AppliedPolicy);
