#include "firewall/api/apply_api.h"

#include <algorithm>

#include <fmt/core.h>

#include "firewall/confirmation_watch.h"
#include "firewall/confirmed_apply.h"
#include "platform/json_value.h"

namespace zyt::firewall {

namespace {

api::Failure failureOf(const ApplyFailure& f) {
  if (f.detailKey.empty()) return {f.kind, f.message};
  return {f.kind, f.message, f.detailKey, f.detail};
}

api::Result applyWith(const RouteAppliers& routes) {
  ConfirmedApply apply(routes);
  if (const StepResult failed = apply.run()) return failureOf(*failed);
  json::Value reply = json::Value::object();
  reply["applied"] = true;
  reply["confirmed"] = false;
  reply["rollback_in_seconds"] = apply.rollbackSeconds();
  reply["rule_count"] = static_cast<int64_t>(apply.config().rules.size());
  if (!apply.warnings().ok()) reply["warnings"] = apply.warnings().warningsValue();
  reply["note"] = fmt::format(
      "Rules are live. Keep this page open \xe2\x80\x94 they are kept permanently as soon as the "
      "firewall sees you reach it again. If you lose access, the firewall reverts automatically "
      "within {} seconds.",
      apply.rollbackSeconds());
  return api::Reply::json(200, reply);
}

}  // namespace

std::function<api::Result(const api::Request&)> firewallApplyRoute(RouteAppliers routes) {
  return [routes = std::move(routes)](const api::Request&) { return applyWith(routes); };
}

api::Result handleFirewallConfirm(const api::Request&) {
  const auto pending = readFirewallPending();
  if (!pending) return api::notFound("no pending apply to confirm");
  if (Error e = confirmPendingApply(*pending)) return api::internal(e.message());
  json::Value reply = json::Value::object();
  reply["confirmed"] = true;
  reply["rule_count"] = pending->rule_count;
  return api::Reply::json(200, reply);
}

api::Result handleFirewallPending(const api::Request&) {
  json::Value reply = json::Value::object();
  const auto pending = readFirewallPending();
  if (!pending) {
    reply["pending"] = false;
    return api::Reply::json(200, reply);
  }
  reply["pending"] = true;
  reply["applied_at"] = pending->applied_at;
  reply["expires_at"] = pending->expires_at;
  reply["rollback_in_seconds"] = std::max<int64_t>(0, pending->expires_at - nowUnixSeconds());
  reply["rule_count"] = pending->rule_count;
  return api::Reply::json(200, reply);
}

}  // namespace zyt::firewall
