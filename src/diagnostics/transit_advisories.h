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

// At most one advisory per enabled rule not in `reported`, in rule order:
// the local-destination advisory, else an exclusion that cancels the rule,
// else an exclusion family gap. Zones are filled from the interface roles the
// way the compiler fills them; `cfg` is the caller's copy and is not changed.
std::vector<firewall::RuleRenderRefusal> transitMatchAdvisories(
    const firewall::FirewallConfigV2& cfg, const std::set<std::string>& reported,
    const firewall::IfaceResolver& resolver);

}  // namespace zyt::diagnostics
