#include "inspection/api/threat_intel_api.h"

#include <map>

#include "model/config_store.h"
#include "inspection/threat_feeds.h"
#include "inspection/threat_outputs.h"
#include "platform/log.h"
#include "platform/tasks.h"

namespace zyt::inspection {

namespace {

struct RefreshReply {
  std::string refresh = "started";
  static constexpr std::string_view jsonName = "refreshReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("refresh", &RefreshReply::refresh)};
  }
};

}  // namespace

core::SettingsRules<firewall::FirewallConfigV2, ThreatIntelConfig> threatIntelSettings() {
  core::SettingsRules<firewall::FirewallConfigV2, ThreatIntelConfig> rules;
  rules.read = firewall::readFirewallConfigForUpdate;
  rules.update = firewall::updateFirewallConfig;
  rules.record = [](firewall::FirewallConfigV2& cfg) -> ThreatIntelConfig& { return cfg.threat_intel; };
  rules.replaceWhole = true;
  rules.validate = [](ThreatIntelConfig& body) { return validateThreatIntel(body); };
  // The feeds' fetch results belong to the refresh runs, not to the body.
  rules.keep = [](ThreatIntelConfig& body, const ThreatIntelConfig& stored) {
    std::map<std::string, const ThreatFeed*> byId;
    for (const ThreatFeed& f : stored.feeds) byId[f.id] = &f;
    for (ThreatFeed& f : body.feeds) {
      const auto it = byId.find(f.id);
      if (it == byId.end()) continue;
      f.last_fetched = it->second->last_fetched;
      f.last_success = it->second->last_success;
      f.last_error = it->second->last_error;
      f.entry_count = it->second->entry_count;
    }
  };
  rules.moreKeys = [](json::Writer& w) {
    w.key("stats");
    json::encodeTo(w, readThreatStats());
  };
  rules.answerSaved = true;
  return rules;
}

api::Result handleThreatIntelRefresh(const api::Request&) {
  // One worker runs the asked-for refreshes: asks that come while one runs
  // join the single run after it (which reads the settings afresh), so a
  // feed that hangs holds one thread, not one per ask.
  static OneSlotQueue& asked = *new OneSlotQueue;
  static const bool started = spawnTask("threat-intel refresh", [] {
    for (;;) {
      asked.take();
      (void)runGuarded("threat-intel refresh", [] {
        if (Error err = refreshAllThreatFeeds()) {
          logRaw("[threat-intel] refresh failed: " + err.message() + "\n");
        }
      });
    }
  });
  if (!started) return api::internal("cannot start the refresh");
  asked.offer();
  return api::Reply::json(202, RefreshReply{});
}

}  // namespace zyt::inspection

ZYT_SETTINGS_ROUTES_INSTANTIATE(zyt::firewall::FirewallConfigV2, zyt::inspection::ThreatIntelConfig);
