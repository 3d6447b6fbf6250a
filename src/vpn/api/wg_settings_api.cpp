#include "vpn/api/wg_settings_api.h"

#include <fmt/format.h>

#include "model/config_store.h"
#include "firewall/quiet_reapply.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/process.h"
#include "vpn/vpn_firewall_rules.h"
#include "vpn/vpn_firewall_status.h"
#include "vpn/wg_apply.h"
#include "vpn/wg_peers.h"
#include "vpn/wg_settings.h"

namespace zyt::vpn {

namespace {

bool installed() { return wgHaveTools && wgHaveTools(); }


api::Result getConfig() {
  const VPNConfig cfg = readVPNConfig();
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("config");
  json::encodeTo(w, wgSanitise(cfg.wireguard));
  w.key("installed");
  w.boolean(installed());
  w.key("has_key");
  w.boolean(!cfg.wireguard.private_key.empty());
  w.endObject();
  return api::Reply::jsonText(200, std::move(out));
}

api::Result putConfig(const api::Request& req) {
  VPNConfig section;
  if (auto err = readVPNConfigForUpdate(section)) return api::Failure{500, err.message()};
  const WGConfig prev = section.wireguard;

  WGConfig next;
  if (!req.tryDecodeObject(next)) return api::Failure{400, "invalid body"};
  next.private_key = prev.private_key;
  next.public_key = prev.public_key;
  next.peers = prev.peers;
  if (next.interface.empty()) next.interface = "wg0";
  if (auto err = wgValidateConfig(next, section)) return api::Failure{400, err.message()};

  if (!prev.interface.empty() && prev.interface != next.interface) wgTearDown(prev.interface);
  section.wireguard = next;
  if (auto err = writeVPNConfig(section)) return api::Failure{500, err.message()};
  const WGApplyResult applied = applyWireGuardChange(prev, next);

  const auto fw = firewall::readFirewallConfigV2();
  const std::string restored =
      vpnRestoredRuleWarning(prev.enabled, vpnRecreatedRuleIDs(fw.rules, section));
  const VPNRulesResult rules = ensureVPNFirewallRules(section);
  firewall::reapplyFirewallQuiet();

  std::string warning = wgSaveWarnings(prev, next, section);
  joinNonEmpty(warning, restored);
  if (applied.enable_error) joinNonEmpty(warning, *applied.enable_error);

  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("config");
  json::encodeTo(w, wgSanitise(next));
  w.key("applied");
  json::encodeTo(w, applied);
  w.key("firewall");
  w.beginObject();
  w.key("rules_changed");
  w.boolean(rules.changed);
  if (rules.error) {
    w.key("error");
    w.string(rules.error.message());
  }
  w.endObject();
  if (!warning.empty()) {
    w.key("warning");
    w.string(warning);
  }
  w.endObject();
  return api::Reply::jsonText(200, std::move(out));
}

}  // namespace

api::Result handleWireGuardConfig(const api::Request& req) {
  std::lock_guard lk(wgLock());
  if (req.method() == "GET") return getConfig();
  if (req.method() == "PUT") return putConfig(req);
  return api::Failure{405, "method not allowed"};
}

api::Result handleWireGuardKeypair(const api::Request& req) {
  if (req.method() != "POST") return api::Failure{405, "method not allowed"};
  std::lock_guard lk(wgLock());
  std::string priv, pub;
  if (auto err = wgGenerateKeypair(priv, pub)) return api::Failure{500, err.message()};
  VPNConfig section;
  if (auto err = readVPNConfigForUpdate(section)) return api::Failure{500, err.message()};
  const WGConfig prev = section.wireguard;
  const bool hadKey = !prev.public_key.empty();
  section.wireguard.private_key = priv;
  section.wireguard.public_key = pub;
  if (auto err = writeVPNConfig(section)) return api::Failure{500, err.message()};
  if (section.wireguard.enabled) (void)applyWireGuardChange(prev, section.wireguard);
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("public_key");
  w.string(pub);
  if (hadKey) {
    w.key("warning");
    w.string("server key regenerated — every existing client config is now invalid and must be re-issued");
  }
  w.endObject();
  return api::Reply::jsonText(200, std::move(out));
}

api::Result handleWireGuardStatus(const api::Request&) {
  const VPNConfig cfg = readVPNConfig();
  const WGConfig& wg = cfg.wireguard;
  std::vector<WGPeerStatus> peers;
  const Error live = wgLiveStatus(wg.interface, wg.peers, peers);
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("enabled");
  w.boolean(wg.enabled);
  w.key("installed");
  w.boolean(installed());
  w.key("interface");
  w.string(wg.interface);
  w.key("firewall");
  json::encodeTo(w, wgFirewallStatus(cfg));
  if (live) {
    w.key("error");
    w.string(live.message());
    w.key("peers");
    w.beginArray();
    w.endArray();
  } else {
    int64_t connected = 0;
    for (const auto& p : peers) connected += p.connected ? 1 : 0;
    w.key("peers");
    w.beginArray();
    for (const auto& p : peers) json::encodeTo(w, p);
    w.endArray();
    w.key("connected_count");
    w.integer(connected);
    w.key("total_peers");
    w.integer(static_cast<int64_t>(wg.peers.size()));
  }
  w.endObject();
  return api::Reply::jsonText(200, std::move(out));
}

}  // namespace zyt::vpn
