#include "firewall/binding_preview.h"

#include <algorithm>

#include "firewall/compiler/chain_placement.h"
#include "firewall/compiler/render_rule.h"
#include "platform/json_codec.h"

namespace zyt::firewall {

namespace {

IfaceScope emittedScope(std::string_view chain, const objects::ZoneMap& zones,
                        const FirewallRuleV2& copy) {
  const IfaceScope asked = ruleIfaceScope(chain, zones, copy);
  return chainEmittedIfaceScope(chain, asked.ingress, asked.egress, copy);
}

}  // namespace

bool ifaceSetEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

void appendNewIfaces(std::vector<std::string>& list, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (std::find(list.begin(), list.end(), n) == list.end()) list.push_back(n);
  }
}

IfaceFieldBinding ruleIfaceFieldBinding(const objects::ZoneMap& zones,
                                        const FirewallRuleV2& rule) {
  IfaceFieldBinding b;
  b.interfaces = rule.interfaces;
  if (rule.interfaces.empty()) return b;

  for (const std::string& chain : chainsForRule(rule)) {
    b.chains.push_back(chain);
    IfaceBindingChain c{chain, {}, {}};
    for (const FirewallRuleV2& copy : ruleIfaceVariants(rule, chain)) {
      FirewallRuleV2 bare = copy;
      bare.interfaces.clear();
      const IfaceScope asked = ruleIfaceScope(chain, zones, copy);
      if (!asked.conflict.empty()) {
        if (c.refused.empty()) c.refused = asked.conflict;
        b.refused = true;
        continue;
      }
      const IfaceScope with = emittedScope(chain, zones, copy);
      const IfaceScope without = emittedScope(chain, zones, bare);
      if (!ifaceSetEqual(with.ingress, without.ingress)) appendNewIfaces(c.ingress, with.ingress);
      if (!ifaceSetEqual(with.egress, without.egress)) appendNewIfaces(c.egress, with.egress);
    }
    appendNewIfaces(b.ingress, c.ingress);
    appendNewIfaces(b.egress, c.egress);
    b.per_chain.push_back(std::move(c));
  }
  b.ignored = !b.refused && b.ingress.empty() && b.egress.empty();
  return b;
}

}  // namespace zyt::firewall

ZYT_JSON_INSTANTIATE(zyt::firewall::IfaceBindingChain);
ZYT_JSON_INSTANTIATE(zyt::firewall::IfaceFieldBinding);
