#pragma once
// The "firewall" member of a VPN settings save's reply: whether the VPN's
// managed rules changed, and why they could not be brought in step.
#include <optional>
#include <string>

#include "platform/json.h"
#include "vpn/vpn_firewall_rules.h"

namespace zyt::vpn {

struct VPNRulesView {
  bool rules_changed = false;
  std::optional<std::string> error;

  static VPNRulesView of(const VPNRulesResult& r) {
    VPNRulesView v{.rules_changed = r.changed};
    if (r.error) v.error = r.error.message();
    return v;
  }

  static constexpr std::string_view jsonName = "vpnRulesView";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("rules_changed", &VPNRulesView::rules_changed),
                      json::field("error", &VPNRulesView::error, json::kOmitEmpty)};
  }
};

}  // namespace zyt::vpn
