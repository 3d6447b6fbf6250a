#include "firewall/anti_lockout.h"

#include <algorithm>

#include "model/config_store.h"

namespace zyt::firewall {

namespace {

FirewallRuleV2 managementPass(std::string_view id, PortSpec port, std::string description) {
  FirewallRuleV2 r;
  r.id = std::string(id);
  r.enabled = true;
  r.position = 0;
  r.categories = {"system", "anti-lockout"};
  r.action = "pass";
  r.quick = true;
  r.log = false;
  r.direction = "in";
  r.ip_version = "ipv4";
  r.protocol = "tcp";
  r.source.kind = "any";
  r.destination.kind = "this_firewall";
  r.destination_port = std::move(port);
  r.description = std::move(description);
  return r;
}

bool hasRule(const std::vector<FirewallRuleV2>& rules, std::string_view id) {
  return std::any_of(rules.begin(), rules.end(),
                     [&](const FirewallRuleV2& r) { return r.id == id; });
}

}  // namespace

std::vector<FirewallRuleV2> antiLockoutRules() {
  PortSpec ssh;
  ssh.kind = "range";
  ssh.from = 22;
  ssh.to = 22;
  PortSpec ui;
  ui.kind = "single";
  ui.port = 80;
  return {
      managementPass(kAntiLockoutRuleId, ssh,
                     "Anti-lockout \xe2\x80\x94 auto-managed by zyt-api. Allows SSH (22) and UI "
                     "(80) on the management interface."),
      managementPass(kAntiLockoutUIRuleId, ui, "Anti-lockout \xe2\x80\x94 UI access (80)"),
  };
}

Error ensureAntiLockoutRule() {
  const FirewallUpdate r = updateFirewallConfig([](FirewallConfigV2& cfg) -> config::Outcome {
    if (hasRule(cfg.rules, kAntiLockoutRuleId)) return config::unchanged();
    std::vector<FirewallRuleV2> front;
    for (FirewallRuleV2& rule : antiLockoutRules()) {
      if (!hasRule(cfg.rules, rule.id)) front.push_back(std::move(rule));
    }
    cfg.rules.insert(cfg.rules.begin(), std::make_move_iterator(front.begin()),
                     std::make_move_iterator(front.end()));
    return config::write();
  });
  return r.error;
}

size_t afterAntiLockoutRules(const std::vector<FirewallRuleV2>& rules) {
  size_t at = 0;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].id.starts_with(kAntiLockoutRuleId)) at = i + 1;
  }
  return at;
}

}  // namespace zyt::firewall
