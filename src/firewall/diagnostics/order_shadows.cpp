#include "firewall/diagnostics/order_shadows.h"

namespace zyt::diagnostics {

std::vector<RuleOrderShadow> detectOrderShadowedRulesWith(const firewall::FirewallConfigV2&,
                                                          const firewall::IfaceResolver&) {
  return {};
}

}  // namespace zyt::diagnostics
