#include "vpn/api/wg_settings_api.h"

#include <fmt/core.h>

#include <optional>
#include <vector>

#include "model/config_store.h"
#include "core/router.h"
#include "firewall/quiet_reapply.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "vpn/vpn_firewall_rules.h"
#include "vpn/vpn_firewall_status.h"
#include "vpn/vpn_host.h"
#include "vpn/wg_apply.h"
#include "vpn/wg_peers.h"
#include "vpn/wg_settings.h"
#include "vpn/api/vpn_rules_view.h"

namespace zyt::vpn {

namespace {

bool installed() { return host().wgHaveTools && host().wgHaveTools(); }

struct ConfigView {
  WGConfig config;
  bool installed = false;
  bool has_key = false;

  static constexpr std::string_view jsonName = "wgConfigView";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("config", &ConfigView::config), field("installed", &ConfigView::installed),
                      field("has_key", &ConfigView::has_key)};
  }
};

// A save answers with the settings as saved and what the save set going.
struct SavedReply {
  WGConfig config;
  WGApplyResult applied;
  VPNRulesView firewall;
  std::string warning;

  static constexpr std::string_view jsonName = "wgConfigSaved";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("config", &SavedReply::config), field("applied", &SavedReply::applied),
                      field("firewall", &SavedReply::firewall),
                      field("warning", &SavedReply::warning, json::kOmitEmpty)};
  }
};

// Without the live state the peers list is empty and the counts are left out.
struct StatusReply {
  bool enabled = false;
  bool installed = false;
  std::string interface;
  VPNFirewallBlock firewall;
  std::optional<std::string> error;
  std::vector<WGPeerStatus> peers;
  std::optional<int64_t> connected_count;
  std::optional<int64_t> total_peers;

  static constexpr std::string_view jsonName = "wgStatusReply";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    using R = StatusReply;
    return json::Fields{field("enabled", &R::enabled),
                      field("installed", &R::installed),
                      field("interface", &R::interface),
                      field("firewall", &R::firewall),
                      field("error", &R::error, kOmitEmpty),
                      field("peers", &R::peers),
                      field("connected_count", &R::connected_count, kOmitEmpty),
                      field("total_peers", &R::total_peers, kOmitEmpty)};
  }
};

struct KeypairReply {
  std::string public_key;
  std::string warning;
  json::Slice<StepFailure> warnings;  // what the tunnel's apply failed at

  static constexpr std::string_view jsonName = "wgKeypairReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("public_key", &KeypairReply::public_key),
                      json::field("warning", &KeypairReply::warning, json::kOmitEmpty),
                      json::field("warnings", &KeypairReply::warnings, json::kOmitEmpty)};
  }
};


api::Result getConfig() {
  VPNConfig cfg;
  if (auto failure = api::readForPage(readVPNConfigForUpdate, cfg)) return *failure;
  return api::Reply::json(200, ConfigView{.config = wgSanitise(cfg.wireguard),
                                          .installed = installed(),
                                          .has_key = !cfg.wireguard.private_key.empty()});
}

api::Result putConfig(const api::Request& req) {
  VPNConfig section;
  if (auto err = readVPNConfigForUpdate(section)) return api::internal(err.message());
  const WGConfig prev = section.wireguard;

  WGConfig next;
  if (!req.tryDecodeObject(next)) return api::invalid("invalid body");
  next.private_key = prev.private_key;
  next.public_key = prev.public_key;
  next.peers = prev.peers;
  if (next.interface.empty()) next.interface = "wg0";
  if (auto err = wgValidateConfig(next, section)) return api::invalid(err.message());

  // The old interface goes before the save, and tearing down runs programs:
  // outside the update cycle, which wgLock keeps from seeing another writer.
  Steps oldInterface;
  if (!prev.interface.empty() && prev.interface != next.interface) {
    if (Error err = wgTearDown(prev.interface, oldInterface)) (void)oldInterface.check("old interface", err);
  }
  const auto saved = vpnSection().update([&](VPNConfig& s) {
    s.wireguard = next;
    return config::write();
  });
  if (auto f = api::updateFailure(saved)) return *f;
  section = saved.written;
  WGApplyResult applied = applyWireGuardChange(prev, next);
  // The old interface's tear-down is part of what this save did.
  oldInterface.prependTo(applied.warnings);

  const auto fw = firewall::readFirewallConfigV2();
  const std::string restored =
      vpnRestoredRuleWarning(prev.enabled, vpnRecreatedRuleIDs(fw.rules, section));
  const VPNRulesResult rules = ensureVPNFirewallRules(section);
  std::string warning = wgSaveWarnings(prev, next, section);
  joinNonEmpty(warning, restored);
  if (applied.enable_error) joinNonEmpty(warning, *applied.enable_error);

  // The VPN's rules reach the kernel only through this re-apply.
  const firewall::QuietReapplyTicket reapply;
  return core::finishWhen(reapply, [reapply, reply = SavedReply{.config = wgSanitise(next),
                                                                .applied = applied,
                                                                .firewall = VPNRulesView::of(rules),
                                                                .warning = warning}] {
    SavedReply out = reply;
    if (Error err = reapply.outcome()) {
      out.applied.warnings.push_back({.step = "firewall re-apply", .error = err.message()});
    }
    return api::Reply::json(200, out);
  });
}

}  // namespace

api::Result handleWireGuardConfigGet(const api::Request&) {
  return getConfig();
}

api::Result handleWireGuardConfigPut(const api::Request& req) {
  return putConfig(req);
}

api::Result handleWireGuardKeypair(const api::Request&) {
  std::string priv, pub;
  if (auto err = wgGenerateKeypair(priv, pub)) return api::internal(err.message());
  WGConfig prev;
  const auto saved = vpnSection().update([&](VPNConfig& s) {
    prev = s.wireguard;
    s.wireguard.private_key = priv;
    s.wireguard.public_key = pub;
    return config::write();
  });
  if (auto f = api::updateFailure(saved)) return *f;
  const WGConfig& next = saved.written.wireguard;
  KeypairReply reply{.public_key = pub};
  if (next.enabled) reply.warnings = wgApplyWarnings(applyWireGuardChange(prev, next));
  if (!prev.public_key.empty())
    reply.warning = "server key regenerated — every existing client config is now invalid and must be re-issued";
  return api::Reply::json(200, reply);
}

api::Result handleWireGuardStatus(const api::Request&) {
  VPNConfig cfg;
  if (auto failure = api::readForPage(readVPNConfigForUpdate, cfg)) return *failure;
  const WGConfig& wg = cfg.wireguard;
  std::vector<WGPeerStatus> peers;
  const Error live = wgLiveStatus(wg.interface, wg.peers, peers);
  StatusReply reply{.enabled = wg.enabled,
                    .installed = installed(),
                    .interface = wg.interface,
                    .firewall = wgFirewallStatus(cfg)};
  if (live) {
    reply.error = live.message();
  } else {
    int64_t connected = 0;
    for (const auto& p : peers) connected += p.connected ? 1 : 0;
    reply.peers = std::move(peers);
    reply.connected_count = connected;
    reply.total_peers = static_cast<int64_t>(wg.peers.size());
  }
  return api::Reply::json(200, reply);
}

}  // namespace zyt::vpn
