#include "inspection/api/threat_intel_api.h"

#include <map>

#include "core/redact.h"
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

api::Result handleThreatIntelGET(const api::Request&) {
  firewall::FirewallConfigV2 cfg;
  if (auto failure = api::readForPage(firewall::readFirewallConfigForUpdate, cfg)) return *failure;
  return core::settingsWithStats(cfg.threat_intel, readThreatStats());
}

api::Result handleThreatIntelPUT(const api::Request& req) {
  ThreatIntelConfig body = req.decode<ThreatIntelConfig>();
  if (Error err = validateThreatIntel(body)) return api::invalid(err.message());
  const auto r = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    // The feeds' fetch results belong to the refresh runs, not to the body.
    std::map<std::string, const ThreatFeed*> byId;
    for (const ThreatFeed& f : cfg.threat_intel.feeds) byId[f.id] = &f;
    for (ThreatFeed& f : body.feeds) {
      const auto it = byId.find(f.id);
      if (it == byId.end()) continue;
      f.last_fetched = it->second->last_fetched;
      f.last_success = it->second->last_success;
      f.last_error = it->second->last_error;
      f.entry_count = it->second->entry_count;
    }
    cfg.threat_intel = body;
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  return api::Reply::jsonText(200, R"({"saved":true})");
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
