#include "firewall/api/binding_preview_api.h"

#include "firewall/binding_preview.h"
#include "model/config_store.h"

namespace zyt::firewall {

api::Result handleFirewallRuleBindingPOST(const api::Request& req) {
  const auto rule = req.decode<FirewallRuleV2>();
  // The rule is not validated, and empty built-in zones are not filled from
  // the interface roles: the editor sees the zones as saved.
  const objects::ZoneMap zones = objects::zonesMap(readFirewallConfigV2().zones);
  return api::Reply::json(200, ruleIfaceFieldBinding(zones, rule));
}

api::Result handleFirewallRuleBindingOther(const api::Request&) {
  return api::methodNotAllowed("POST only");
}

}  // namespace zyt::firewall
