#pragma once
// Order shadows: a later rule that an earlier quick rule in the same chain
// always decides first, so its counter stays at 0.
//
// Pure: reads the configuration it is given, keeps nothing, writes nothing.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "firewall/compiler/chain_placement.h"
#include "firewall/compiler/iface_resolver.h"
#include "model/firewall_v2.h"
#include "objects/zones.h"
#include "platform/json.h"

namespace zyt::diagnostics {

struct RuleOrderShadow {
  std::string rule_id;
  std::string chain;
  std::string by_rule_id;
  std::string by_desc;
  std::string reason;
  std::string severity;  // "unreachable", "likely", "path"
  std::string path;

  static constexpr std::string_view jsonName = "RuleOrderShadow";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    using S = RuleOrderShadow;
    return json::Fields{
        field("rule_id", &S::rule_id),
        field("chain", &S::chain),
        field("by_rule_id", &S::by_rule_id),
        field("by_desc", &S::by_desc, kOmitEmpty),
        field("reason", &S::reason),
        field("severity", &S::severity),
        field("path", &S::path, kOmitEmpty),
    };
  }
};

// By later rule in position order, then by chain (input, forward, output).
std::vector<RuleOrderShadow> detectOrderShadowedRulesWith(const firewall::FirewallConfigV2& cfg,
                                                          const firewall::IfaceResolver& ifaceState);

// The same result by walking every earlier rule for every later one, as the
// rules are evaluated; the yardstick the indexed scan is measured and tested
// against.
std::vector<RuleOrderShadow> detectOrderShadowedRulesPairwise(
    const firewall::FirewallConfigV2& cfg, const firewall::IfaceResolver& ifaceState);

// ---- the axis comparisons, shared with the likely and path tests ---------

// The rule inside reasons: its trimmed description in double quotes, or
// "id " and its id.
std::string ruleLabel(const firewall::FirewallRuleV2& r);
// "both" matches "ip" and "ip6", "ipv4" only "ip", "ipv6" only "ip6".
bool ruleMatchesFamily(const firewall::FirewallRuleV2& r, std::string_view family);
// The families in which the rule has a line at all: its ip_version, less the
// family an ICMP protocol of its own leaves out.
bool ruleRendersFamily(const firewall::FirewallRuleV2& r, std::string_view family);
// The interface of an iface_network endpoint on a side without zones and
// without the interfaces field; `source` picks the side.
std::optional<std::string> implicitIfaceBinding(const firewall::FirewallRuleV2& r, bool source);
// Zones, interfaces or an implicit binding.
bool ruleIsIfaceScoped(const firewall::FirewallRuleV2& r);
// A match field the analysis does not model (schedule, user groups, flags,
// limits, exclusions, inversions and the like).
bool hasUnmodelledMatchers(const firewall::FirewallRuleV2& r);

// The copy of a rule in one chain: the interface lists the compiler emits
// for it there, and whether that copy can match anything at all.
struct ChainCopy {
  const firewall::FirewallRuleV2* rule = nullptr;
  std::string chain;
  firewall::IfaceScope scope;
  // A zone it names exists without interfaces: the stored configuration
  // does not say which interfaces its line will carry.
  bool namesEmptyZone = false;
  // Its line there matches no packet or is not written: an empty zone, a
  // forward hairpin, an egress match in input or an ingress match in output,
  // or a narrowing rule left without any match.
  bool matchesNothing = false;
};
ChainCopy chainCopyOf(std::string_view chain, const objects::ZoneMap& zones,
                      const firewall::FirewallRuleV2& rule);
// The copy as far as its interface lists decide it: matchesNothing leaves out
// narrowsByNothingLeft. Reads of the rule only its zones, interfaces,
// direction, invert_interface, the kind and interface of its endpoints and
// its chains, so rules equal in those share it.
ChainCopy ifaceCopyOf(std::string_view chain, const objects::ZoneMap& zones,
                      const firewall::FirewallRuleV2& rule);
// The compiler writes no line for a rule that narrows by nothing but the
// interface lists its copy dropped (`emptyScope`).
bool narrowsByNothingLeft(bool emptyScope, const firewall::FirewallRuleV2& rule);

// `broad` matches at least one family and every family `narrow` matches.
bool familyBroaderOrEqual(const firewall::FirewallRuleV2& broad,
                          const firewall::FirewallRuleV2& narrow);
// Kind "any" (or empty) on the broad side, or the same endpoint on a narrow
// side that is not inverted.
bool endpointBroaderOrEqual(const firewall::Endpoint& broad, const firewall::Endpoint& narrow,
                            bool narrowInverted);
// No unmodelled matcher, protocol, port or service restriction on `broad`
// beyond `narrow`'s.
bool ruleBroaderOnNonIfaceAxes(const firewall::FirewallRuleV2& broad,
                               const firewall::FirewallRuleV2& narrow);
// Each interface list the broad copy emits holds every interface of the
// narrow copy's list on that side.
bool ruleIfaceAxesBroaderOrEqual(const ChainCopy& broad, const ChainCopy& narrow);
bool ruleBroaderOnNonAddressAxes(const ChainCopy& broad, const ChainCopy& narrow);
// `broad` matches every packet `narrow` matches in their chain, proven on
// the match fields.
bool ruleBroaderOrEqual(const ChainCopy& broad, const ChainCopy& narrow);

// ---- shared by the two scans ------------------------------------------------

// The enabled rules by position; equal positions keep their stored order.
std::vector<const firewall::FirewallRuleV2*> scanOrder(const firewall::FirewallConfigV2& cfg);
// The record of a shadow of `later` in `chain` by `by`.
RuleOrderShadow shadowRecord(const firewall::FirewallRuleV2& later, std::string_view chain,
                             const firewall::FirewallRuleV2& by, std::string reason,
                             std::string_view severity);
// The reason of an "unreachable" shadow by `by`.
std::string unreachableReason(const firewall::FirewallRuleV2& by);

// The answer of the likely test (ingress_bounds.h).
struct LikelyShadowResult {
  std::vector<std::string> covered;   // families, "ip" before "ip6"
  std::vector<std::string> rendered;  // covered is a subset
  bool usedIngressBound = false;
};
std::string likelyShadowReason(const std::string& label, const LikelyShadowResult& res);

}  // namespace zyt::diagnostics

ZYT_JSON_EXTERN(zyt::diagnostics::RuleOrderShadow);
