#include "objects/api/rule_bulk_api.h"

#include <algorithm>

#include "core/settings_api.h"
#include "model/config_store.h"
#include "objects/rule_bulk.h"
#include "platform/json.h"

namespace zyt::objects {

namespace {

using firewall::FirewallConfigV2;
using firewall::FirewallRuleV2;

struct BulkRequest {
  std::string op;
  json::Slice<std::string> ids;

  static constexpr std::string_view jsonName = "bulkRequest";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("op", &BulkRequest::op), json::field("ids", &BulkRequest::ids)};
  }
};

struct BulkReply {
  std::string op;
  int64_t affected = 0;  // the ids sent, duplicates and unknown ones included

  static constexpr std::string_view jsonName = "bulkReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("op", &BulkReply::op),
                      json::field("affected", &BulkReply::affected)};
  }
};

}  // namespace

api::Result handleFirewallRuleCopy(const api::Request& req) {
  const std::string id = req.param("id");
  FirewallRuleV2 copy;
  const auto r = firewall::updateFirewallConfig([&](FirewallConfigV2& cfg) -> config::Outcome {
    const auto it = std::find_if(cfg.rules.begin(), cfg.rules.end(),
                                 [&](const FirewallRuleV2& rule) { return rule.id == id; });
    if (it == cfg.rules.end()) return config::refuse(FailureKind::NotFound, "rule not found");
    copy = copyOfRule(*it, core::unusedId(cfg.rules, "rule_"));
    cfg.rules.push_back(copy);
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  return api::Reply::json(201, copy);
}

api::Result handleFirewallRuleBulk(const api::Request& req) {
  const auto body = req.decode<BulkRequest>();
  if (body.ids.empty()) return api::invalid("no rule ids provided");
  const std::set<std::string> ids(body.ids.begin(), body.ids.end());
  const auto r = firewall::updateFirewallConfig([&](FirewallConfigV2& cfg) -> config::Outcome {
    if (!applyBulkOp(cfg.rules, body.op, ids)) {
      return config::refuse(FailureKind::Invalid, "op must be enable|disable|delete");
    }
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  return api::Reply::json(200, BulkReply{body.op, static_cast<int64_t>(body.ids.size())});
}

}  // namespace zyt::objects
