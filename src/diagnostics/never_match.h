#pragma once
// Rules that are valid field by field and still can never match a packet.
// The rules API refuses to save a new or changed rule for which
// impossibleRuleReason is not empty; the counter notes list the same text.
//
// Pure functions of one rule and a zone map (the caller's: the rules API
// builds it from the stored zones, the analyses from the zones filled the way
// the compiler fills them). Nothing here fails: missing data never makes a
// rule impossible.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/endpoint.h"
#include "model/firewall_v2.h"
#include "objects/zones.h"
#include "firewall/compiler/render_report.h"

namespace zyt::diagnostics {

// Why the rule can never match; empty when it can.
std::string impossibleRuleReason(const firewall::FirewallRuleV2& rule,
                                 const objects::ZoneMap& zones);

// A source that is the firewall's address on one interface, with destination
// zones none of which holds that interface.
std::string localSourceVsDestZone(const firewall::FirewallRuleV2& rule,
                                  const objects::ZoneMap& zones);
// The mirror image: a local destination against the source zones.
std::string localDestVsSourceZone(const firewall::FirewallRuleV2& rule,
                                  const objects::ZoneMap& zones);

// Empty when the chain placement puts the rule into at least one chain. Also
// the reason of the "direction" refusal.
std::string ruleRendersNowhere(const firewall::FirewallRuleV2& rule);

// A MAC address as destination or destination exclusion.
std::string macOnDestinationSide(const firewall::FirewallRuleV2& rule);

// The interface an "iface_address" endpoint is pinned to; "" for every other
// endpoint and for one without an interface.
std::string localSourceIface(const firewall::Endpoint& ep);

// Whether any of the named zones may hold `iface`: a zone that is unknown or
// has no interfaces counts as holding it, so it never makes a rule impossible.
bool zonesContainIface(const std::vector<std::string>& names, const objects::ZoneMap& zones,
                       std::string_view iface);

// Whether the submitted rule is new, or changed in a field this check reads
// (endpoints, zone and interface lists as multisets, or enabled again), with
// the saved rules keyed by id. Other edits, and disabling, do not count.
bool ruleChangedFrom(const std::map<std::string, firewall::FirewallRuleV2>& saved,
                     const firewall::FirewallRuleV2& rule);

// Whether the never-match check has to judge the submitted rule again: it is
// new, or a field that the check reads differs from the saved rule (wider
// than ruleChangedFrom, which misses direction, action, ports, services and
// the destination exclusion).
bool neverMatchInputsChanged(const std::map<std::string, firewall::FirewallRuleV2>& saved,
                             const firewall::FirewallRuleV2& rule);

// A local destination (one pinned to an interface) combined with destination
// zones that contradict it. Also a save-time error (impossibleRuleReason).
std::optional<firewall::RuleRenderRefusal> localDestTransitAdvisory(
    const firewall::FirewallRuleV2& rule, const objects::ZoneMap& zones);

// The interface of an "iface_address" destination, "lo" for "loopback", ""
// for every other destination ("this_firewall" is on every interface).
std::string localDestPinnedIface(const firewall::Endpoint& ep);

// No destination zone holds the pinned interface, or source zones are named
// and none of them holds it.
bool destZoneContradictsLocalDest(const firewall::FirewallRuleV2& rule,
                                  const objects::ZoneMap& zones);

// What each rendered copy of the rule does with the destination zone, chain
// by chain, as the compiler emits it.
std::string localDestChainNote(const firewall::FirewallRuleV2& rule,
                               const objects::ZoneMap& zones);

}  // namespace zyt::diagnostics
