#pragma once
// Counter notes: why a loaded rule's counter looks the way it does when the
// reason lies in the compiled ruleset, not in the traffic. The fixed accepts
// above every user rule take management, DNS/DHCP and established traffic
// first, and a forward copy whose endpoint is the firewall itself never sees
// a packet.
//
// Pure: reads the configuration it is given and the interface roles of the
// moment, keeps nothing, writes nothing.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/firewall_v2.h"
#include "objects/zones.h"
#include "platform/json.h"

namespace zyt::diagnostics {

struct RuleShadow {
  std::string rule_id;
  std::string chain;  // "input", "forward", or "" for a rule that can never match
  std::string reason;
  std::string severity;  // "impossible", "always", "guard_yields", "partial", "forward_dead"

  static constexpr std::string_view jsonName = "RuleShadow";
  static constexpr auto jsonFields() {
    using json::field;
    using S = RuleShadow;
    return json::Fields{field("rule_id", &S::rule_id), field("chain", &S::chain),
                      field("reason", &S::reason), field("severity", &S::severity)};
  }
};

// Rule id → the base chains holding at least one of its lines in the kernel.
using LoadedChains = std::map<std::string, std::set<std::string>>;

// Whether the kernel holds a line of one rule in a chain.
using ChainHolds = std::function<bool(std::string_view chain)>;

// At most one note per enabled rule, in stored order. Without `loaded` every
// rule counts as loaded in every chain; with it, a rule it does not name gets
// no note at all.
std::vector<RuleShadow> detectShadowedRulesWith(const firewall::FirewallConfigV2& cfg,
                                                const LoadedChains* loaded);

// The input-chain note; always one. `untrusted` is the sorted wan/dmz-role
// interfaces.
RuleShadow inputChainShadow(const firewall::FirewallRuleV2& rule,
                            const std::vector<std::string>& untrusted,
                            const objects::ZoneMap& zones);

// The fixed accepts stand aside on some interface the rule acts on.
bool guardYieldsForRule(const firewall::FirewallRuleV2& rule,
                        const std::vector<std::string>& untrusted, const objects::ZoneMap& zones);

// A forward copy that can never match because an endpoint is the firewall
// itself. An empty `holds` holds every chain.
std::optional<RuleShadow> forwardDeadShadowWith(const firewall::FirewallRuleV2& rule,
                                                const ChainHolds& holds);
std::optional<RuleShadow> forwardDeadShadow(const firewall::FirewallRuleV2& rule);

// The destination port names `port`: a single port equal to it or a range
// holding it. Only the destination port counts, whatever the protocol.
bool destinationPortTouches(const firewall::FirewallRuleV2& rule, int64_t port);

// The first byte in upper case, the rest unchanged.
std::string capitalizeFirst(std::string_view text);

}  // namespace zyt::diagnostics

ZYT_JSON_EXTERN(zyt::diagnostics::RuleShadow);
