#pragma once
// Order shadows: a later rule that an earlier quick rule in the same chain
// always decides first, so its counter stays at 0.
//
// Pure: reads the configuration it is given, keeps nothing, writes nothing.
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "firewall/iface_resolver.h"
#include "firewall/model/firewall_v2.h"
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
    return std::tuple{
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

}  // namespace zyt::diagnostics
