#pragma once
// For the rule editor: in which chains a rule's interfaces field really
// changes what the compiled rule matches, and on which side. On the side a
// zone names, the field narrows the zone to the interfaces both hold; when
// they hold none (or the pair is inverted) that chain's copy is refused.
// Input and output drop one side, so the field can also bind nothing at all. The answer comes from the compiler's own placement and
// interface-scope functions; nothing is compiled or changed.
#include <string>
#include <vector>

#include "model/firewall_v2.h"
#include "objects/zones.h"
#include "platform/json.h"

namespace zyt::firewall {

struct IfaceBindingChain {
  std::string chain;
  std::vector<std::string> ingress;
  std::vector<std::string> egress;
  // Why this chain's copy has no line, when the field and a zone cannot meet.
  std::string refused;

  static constexpr std::string_view jsonName = "IfaceBindingChain";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("chain", &IfaceBindingChain::chain),
                      field("ingress", &IfaceBindingChain::ingress, kOmitEmpty),
                      field("egress", &IfaceBindingChain::egress, kOmitEmpty),
                      field("refused", &IfaceBindingChain::refused, kOmitEmpty)};
  }
};

struct IfaceFieldBinding {
  std::vector<std::string> interfaces;  // the rule's field as given
  std::vector<std::string> chains;      // where the rule is placed
  std::vector<std::string> ingress;     // bound on the ingress side somewhere
  std::vector<std::string> egress;      // and on the egress side
  bool ignored = false;                 // interfaces given, bound nowhere, nothing refused
  bool refused = false;                 // some chain's copy is refused (see per_chain)
  std::vector<IfaceBindingChain> per_chain;

  static constexpr std::string_view jsonName = "IfaceFieldBinding";
  static constexpr auto jsonFields() {
    using json::field;
    using B = IfaceFieldBinding;
    return json::Fields{field("interfaces", &B::interfaces), field("chains", &B::chains),
                      field("ingress", &B::ingress),       field("egress", &B::egress),
                      field("ignored", &B::ignored),       field("refused", &B::refused),
                      field("per_chain", &B::per_chain)};
  }
};

// A chain binds a name on a side when the scope the chain emits for some
// interface copy of the rule differs on that side from the same copy's scope
// without the interfaces field. A rule without interfaces binds nothing and
// is placed nowhere here. `enabled` plays no part.
IfaceFieldBinding ruleIfaceFieldBinding(const objects::ZoneMap& zones,
                                        const FirewallRuleV2& rule);

// The same names in the same order.
bool ifaceSetEqual(const std::vector<std::string>& a, const std::vector<std::string>& b);
// `list` with each of `names` it lacks added, in order.
void appendNewIfaces(std::vector<std::string>& list, const std::vector<std::string>& names);

}  // namespace zyt::firewall

ZYT_JSON_EXTERN(zyt::firewall::IfaceBindingChain);
ZYT_JSON_EXTERN(zyt::firewall::IfaceFieldBinding);
