#include "objects/api/nat_api.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "core/settings_api.h"
#include "model/config_store.h"
#include "objects/nat_rules.h"
#include "platform/json_value.h"

namespace zyt::objects {

namespace {

using firewall::FirewallConfigV2;
using firewall::FirewallRuleV2;
using firewall::FirewallUpdate;

constexpr std::string_view kNotFound = "NAT rule not found";

// Removes the first rule carrying the id; nothing when none does.
void removeAutoRule(FirewallConfigV2& cfg, const std::string& id) {
  if (id.empty()) return;
  const auto it = std::find_if(cfg.rules.begin(), cfg.rules.end(),
                               [&](const FirewallRuleV2& r) { return r.id == id; });
  if (it != cfg.rules.end()) cfg.rules.erase(it);
}

// Appends the rule's automatic rule when it asks for one and records its id.
void addAutoRule(FirewallConfigV2& cfg, NATRule& rule) {
  rule.auto_rule_id.clear();
  if (!rule.auto_firewall_rule) return;
  const auto taken = [&](const std::string& id) {
    return std::any_of(cfg.rules.begin(), cfg.rules.end(),
                       [&](const FirewallRuleV2& r) { return r.id == id; });
  };
  FirewallRuleV2 autoRule = objects::autoFirewallRuleFor(rule);
  while (taken(autoRule.id)) autoRule = objects::autoFirewallRuleFor(rule);
  rule.auto_rule_id = autoRule.id;
  cfg.rules.push_back(std::move(autoRule));
}

auto findRule(FirewallConfigV2& cfg, const std::string& id) {
  return std::find_if(cfg.nat.begin(), cfg.nat.end(),
                      [&](const NATRule& r) { return r.id == id; });
}

api::Result list(const api::Request&) {
  FirewallConfigV2 cfg;
  if (auto failure = api::readForPage(firewall::readFirewallConfigForUpdate, cfg)) return *failure;
  cfg.nat.markNonNil();
  const std::vector<std::string> valid(std::begin(objects::kNATKinds),
                                       std::end(objects::kNATKinds));
  std::string text;
  json::Writer w(text);
  w.beginObject();
  w.key("nat");
  json::encodeTo(w, cfg.nat);
  w.key("valid_kinds");
  json::encodeTo(w, valid);
  w.endObject();
  return api::Reply::jsonText(200, std::move(text));
}

api::Result create(const api::Request& req) {
  NATRule rule;
  if (!req.tryDecode(rule)) return api::invalid("invalid body");
  if (const Error err = objects::validateNATRule(rule)) return api::invalid(err.message());
  const FirewallUpdate r = firewall::updateFirewallConfig([&](FirewallConfigV2& cfg) {
    rule.id = core::unusedId(cfg.nat, "nat_");
    addAutoRule(cfg, rule);
    cfg.nat.push_back(rule);
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  return api::Reply::json(201, rule);
}

api::Result replace(const api::Request& req) {
  const std::string id = req.param("id");
  NATRule rule;
  const bool badBody = !req.tryDecode(rule);
  const FirewallUpdate r = firewall::updateFirewallConfig([&](FirewallConfigV2& cfg) {
    auto it = findRule(cfg, id);
    if (it == cfg.nat.end()) return config::refuse(FailureKind::NotFound, std::string(kNotFound));
    if (badBody) return config::refuse(FailureKind::Invalid, "invalid body");
    rule.id = it->id;
    if (const Error err = objects::validateNATRule(rule)) {
      return config::refuse(FailureKind::Invalid, err.message());
    }
    removeAutoRule(cfg, it->auto_rule_id);
    addAutoRule(cfg, rule);
    *it = rule;
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  return api::Reply::json(200, rule);
}

api::Result remove(const api::Request& req) {
  const std::string id = req.param("id");
  const FirewallUpdate r = firewall::updateFirewallConfig([&](FirewallConfigV2& cfg) {
    const auto it = findRule(cfg, id);
    if (it == cfg.nat.end()) return config::refuse(FailureKind::NotFound, std::string(kNotFound));
    removeAutoRule(cfg, it->auto_rule_id);
    cfg.nat.erase(it);
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  json::Value reply = json::Value::object();
  reply["deleted"] = id;
  return api::Reply::json(200, reply);
}

}  // namespace

api::Result handleFirewallNATGET(const api::Request& req) { return list(req); }

api::Result handleFirewallNATPOST(const api::Request& req) { return create(req); }

api::Result handleFirewallNATRulePUT(const api::Request& req) { return replace(req); }

api::Result handleFirewallNATRuleDELETE(const api::Request& req) { return remove(req); }

api::Result handleFirewallNATRuleOther(const api::Request& req) {
  FirewallConfigV2 cfg;
  if (auto failure = api::readForPage(firewall::readFirewallConfigForUpdate, cfg)) return *failure;
  if (findRule(cfg, req.param("id")) == cfg.nat.end()) {
    return api::notFound(std::string(kNotFound));
  }
  return api::methodNotAllowed();
}

}  // namespace zyt::objects
