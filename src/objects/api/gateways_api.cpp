#include "objects/api/gateways_api.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "core/redact.h"
#include "core/settings_api.h"
#include "model/config_store.h"
#include "objects/api/collection_api.h"
#include "objects/applied_rules.h"
#include "objects/gateways.h"
#include "platform/text.h"

namespace zyt::objects {

namespace {

using firewall::FirewallConfigV2;

const std::vector<std::string> kGroupModes = {"failover", "load_balance"};

template <class Item>
bool hasName(const std::vector<Item>& items, const std::string& name) {
  return std::any_of(items.begin(), items.end(), [&](const Item& i) { return i.name == name; });
}

}  // namespace

// The configured gateways, then each system gateway whose next hop and
// interface no configured one has.
api::Result handleFirewallGatewaysGET(const api::Request&) {
  FirewallConfigV2 cfg;
  if (auto failure = api::readForPage(firewall::readFirewallConfigForUpdate, cfg)) return *failure;
  json::Slice<GatewayDef> all = cfg.gateways;
  all.markNonNil();
  for (GatewayDef& gw : detectSystemGateways()) {
    const bool configured =
        std::any_of(cfg.gateways.begin(), cfg.gateways.end(), [&](const GatewayDef& c) {
          return c.next_hop_ip == gw.next_hop_ip && c.interface == gw.interface;
        });
    if (!configured) all.push_back(std::move(gw));
  }
  std::string text;
  json::Writer w(text);
  w.beginObject();
  w.key("gateways");
  core::encodeRedacted(w, all);
  w.endObject();
  return api::Reply::jsonText(200, std::move(text));
}

api::Result handleFirewallGatewaysPOST(const api::Request& req) {
  GatewayDef gw = req.decode<GatewayDef>();
  if (Error err = validateGateway(gw)) return api::invalid(err.message());
  gw.next_hop_ip = *canonicalIP(gw.next_hop_ip);
  const auto r = firewall::updateFirewallConfig([&](FirewallConfigV2& cfg) {
    if (hasName(cfg.gateways, gw.name)) {
      return config::refuse(FailureKind::Conflict, "gateway name already exists");
    }
    const GatewayAllocation alloc = allocFwmark(cfg.gateways);
    if (alloc.fwmark == 0) return config::refuse(FailureKind::Internal, "fwmark pool exhausted");
    gw.id = core::unusedId(cfg.gateways, "gw_");
    gw.fwmark = alloc.fwmark;
    gw.table_id = alloc.table_id;
    cfg.gateways.push_back(gw);
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  return api::Reply::jsonText(201, core::marshalRedacted(gw));
}

core::CollectionRules<FirewallConfigV2, GatewayDef> gatewayCollection() {
  auto c = firewallCollection("gateway", "gw_", "gateways", &FirewallConfigV2::gateways);
  c.listGet = false;
  c.create = false;
  c.missingIdMessage = "missing gateway id";
  c.validate = validateGateway;
  // The mark and table never change after creation.
  c.onReplace = [](GatewayDef& next, const GatewayDef& stored) {
    next.fwmark = stored.fwmark;
    next.table_id = stored.table_id;
    if (auto hop = canonicalIP(next.next_hop_ip)) next.next_hop_ip = std::move(*hop);
  };
  c.usedBy = [](const FirewallConfigV2& cfg, const GatewayDef& gw) {
    return rulesNamingSavedOrApplied(
        cfg, [&](const auto& rules) { return rulesUsingGateway(rules, gw.name); });
  };
  // A rule left naming the old name would lose its routing at the next load.
  c.rename = [](FirewallConfigV2& cfg, const std::string& from, const std::string& to) {
    renameGatewayInRules(cfg.rules, from, to);
    renameGatewayInGroups(cfg.gateway_groups, from, to);
  };
  return c;
}

api::Result handleFirewallGatewayGroupsPOST(const api::Request& req) {
  GatewayGroup group = req.decode<GatewayGroup>();
  if (!RE2::FullMatch(group.name, aliasNameRegex())) {
    return api::invalid("name must match ^[a-z][a-z0-9_]{0,30}$");
  }
  if (std::find(kGroupModes.begin(), kGroupModes.end(), group.mode) == kGroupModes.end()) {
    return api::invalid("mode must be failover or load_balance");
  }
  const auto r = firewall::updateFirewallConfig([&](FirewallConfigV2& cfg) {
    for (const std::string& member : group.members) {
      if (!hasName(cfg.gateways, member)) {
        return config::refuse(FailureKind::Invalid, "unknown gateway " + text::quote(member));
      }
    }
    if (hasName(cfg.gateway_groups, group.name)) {
      return config::refuse(FailureKind::Conflict, "group name already exists");
    }
    group.id = core::unusedId(cfg.gateway_groups, "gwgrp_");
    cfg.gateway_groups.push_back(group);
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  return api::Reply::jsonText(201, core::marshalRedacted(group));
}

// A replace keeps the id and stores the body as sent: no name, mode or
// member checks.
core::CollectionRules<FirewallConfigV2, GatewayGroup> gatewayGroupCollection() {
  auto c = firewallCollection("group", "gwgrp_", "gateway_groups",
                              &FirewallConfigV2::gateway_groups);
  c.validate = [](const GatewayGroup&) { return Error(); };
  c.uniqueNames = false;
  c.create = false;
  c.moreListKeys = [](json::Writer& w) {
    w.key("valid_modes");
    json::encodeTo(w, kGroupModes);
  };
  return c;
}

api::Result handleFirewallInterfaces(const api::Request&) {
  std::vector<IfaceInfo> list;
  if (Error err = listInterfaces(list)) return api::internal(err.message());
  std::string text;
  json::Writer w(text);
  w.beginObject();
  w.key("interfaces");
  json::encodeTo(w, list);
  w.endObject();
  return api::Reply::jsonText(200, std::move(text));
}

}  // namespace zyt::objects

ZYT_COLLECTION_ROUTES_INSTANTIATE(zyt::firewall::FirewallConfigV2, zyt::objects::GatewayDef);
ZYT_COLLECTION_ROUTES_INSTANTIATE(zyt::firewall::FirewallConfigV2, zyt::objects::GatewayGroup);
