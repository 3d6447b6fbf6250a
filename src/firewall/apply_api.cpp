#include "firewall/apply_api.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/reply.h"
#include "core/sessions.h"
#include "firewall/apply.h"
#include "firewall/confirmed_apply.h"
#include "platform/json.h"

namespace zyt::firewall {

namespace {

bool requireSession(const httplib::Request& req, httplib::Response& res) {
  if (core::currentSession(req)) return true;
  core::writeErr(res, 401, "not authenticated");
  return false;
}

void writeFailure(httplib::Response& res, const ApplyFailure& f) {
  if (f.detailKey.empty()) return core::writeErr(res, f.status, f.message);
  core::writeErrWith(res, f.status, f.message, f.detailKey, f.detail);
}

}  // namespace

void handleFirewallApply(const httplib::Request& req, httplib::Response& res) {
  if (!requireSession(req, res)) return;
  if (req.method != "POST") return core::writeMethodNotAllowed(res);
  ConfirmedApply apply;
  if (const StepResult failed = apply.run()) return writeFailure(res, *failed);
  json::Value reply = json::Value::object();
  reply["applied"] = true;
  reply["confirmed"] = false;
  reply["rollback_in_seconds"] = apply.rollbackSeconds();
  reply["rule_count"] = static_cast<int64_t>(apply.config().rules.size());
  reply["note"] = fmt::format(
      "Rules are live. Keep this page open \xe2\x80\x94 they are kept permanently as soon as the "
      "firewall sees you reach it again. If you lose access, the firewall reverts automatically "
      "within {} seconds.",
      apply.rollbackSeconds());
  core::writeJSON(res, 200, reply);
}

void handleFirewallConfirm(const httplib::Request& req, httplib::Response& res) {
  if (!requireSession(req, res)) return;
  if (req.method != "POST") return core::writeMethodNotAllowed(res);
  const auto pending = readFirewallPending();
  if (!pending) return core::writeErr(res, 404, "no pending apply to confirm");
  confirmPendingApply(*pending);
  json::Value reply = json::Value::object();
  reply["confirmed"] = true;
  reply["rule_count"] = pending->rule_count;
  core::writeJSON(res, 200, reply);
}

void handleFirewallPending(const httplib::Request& req, httplib::Response& res) {
  if (!requireSession(req, res)) return;
  json::Value reply = json::Value::object();
  const auto pending = readFirewallPending();
  if (!pending) {
    reply["pending"] = false;
    return core::writeJSON(res, 200, reply);
  }
  reply["pending"] = true;
  reply["applied_at"] = pending->applied_at;
  reply["expires_at"] = pending->expires_at;
  reply["rollback_in_seconds"] = std::max<int64_t>(0, pending->expires_at - nowUnixSeconds());
  reply["rule_count"] = pending->rule_count;
  core::writeJSON(res, 200, reply);
}

}  // namespace zyt::firewall
