#pragma once
// Match advisories: rules that are rendered and loaded as written but whose
// lines do something other than the rule seems to say. The one owned here is
// a rule whose destination is one of the firewall's own addresses and which
// also names a destination zone: traffic to the firewall never leaves through
// a zone's interface, so its forward copy counts 0 and its input copy either
// counts 0 or ignores the zone.
//
// Pure: nothing is kept between calls, no lock is taken, nothing is written.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/firewall_v2.h"
#include "firewall/compiler/iface_resolver.h"
#include "objects/zones.h"
#include "firewall/compiler/render_report.h"

namespace zyt::diagnostics {

// A TCP or UDP rule whose service group also holds services of the other
// transport protocol: its line matches only its own protocol's members.
std::optional<firewall::RuleRenderRefusal> serviceGroupNarrowingAdvisory(
    const firewall::FirewallRuleV2& rule, const firewall::FirewallConfigV2& cfg);

// A rule that tests a tag one rule sets before it, while a later non-quick
// rule (still before it) sets another tag on packets both may match: a
// packet carries one tag, the last one set, so the test may miss them.
std::optional<firewall::RuleRenderRefusal> tagReplacedAdvisory(
    const firewall::FirewallRuleV2& rule, const firewall::FirewallConfigV2& cfg);

// At most one advisory per enabled rule not in `reported`, in rule order:
// the local-destination advisory, else an exclusion that cancels the rule,
// else an exclusion family gap, else a service group narrowed to the rule's
// protocol, else a tag test another tag may replace. Zones are filled from the interface roles the
// way the compiler fills them; `cfg` is the caller's copy and is not changed.
std::vector<firewall::RuleRenderRefusal> transitMatchAdvisories(
    const firewall::FirewallConfigV2& cfg, const std::set<std::string>& reported,
    const firewall::IfaceResolver& resolver);

}  // namespace zyt::diagnostics
