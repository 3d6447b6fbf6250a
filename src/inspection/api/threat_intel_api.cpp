#include "inspection/api/threat_intel_api.h"

#include <map>

#include "model/config_store.h"
#include "inspection/threat_feeds.h"
#include "inspection/threat_outputs.h"
#include "platform/log.h"
#include "platform/tasks.h"

namespace zyt::inspection {

namespace {

struct ThreatIntelReply {
  bool enabled = false;
  json::Slice<ThreatFeed> feeds;
  json::Slice<std::string> allowlist;
  json::Slice<std::string> blocklist;
  ThreatStats stats;

  static constexpr std::string_view jsonName = "threatIntelReply";
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("enabled", &ThreatIntelReply::enabled),
                      field("feeds", &ThreatIntelReply::feeds),
                      field("allowlist", &ThreatIntelReply::allowlist),
                      field("blocklist", &ThreatIntelReply::blocklist),
                      field("stats", &ThreatIntelReply::stats)};
  }
};

struct SavedReply {
  bool saved = true;
  static constexpr std::string_view jsonName = "savedReply";
  static constexpr auto jsonFields() { return std::tuple{json::field("saved", &SavedReply::saved)}; }
};

struct RefreshReply {
  std::string refresh = "started";
  static constexpr std::string_view jsonName = "refreshReply";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("refresh", &RefreshReply::refresh)};
  }
};

}  // namespace

api::Result handleThreatIntelGET(const api::Request&) {
  const firewall::FirewallConfigV2 cfg = firewall::readFirewallConfigV2();
  ThreatIntelReply r;
  r.enabled = cfg.threat_intel.enabled;
  r.feeds = cfg.threat_intel.feeds;
  r.allowlist = cfg.threat_intel.allowlist;
  r.blocklist = cfg.threat_intel.blocklist;
  r.stats = readThreatStats();
  return api::Reply::json(200, r);
}

api::Result handleThreatIntelPUT(const api::Request& req) {
  ThreatIntelConfig body = req.decode<ThreatIntelConfig>();
  for (const auto& e : body.blocklist) {
    if (!validThreatListEntry(e)) return api::Failure(400, "invalid blocklist entry: " + e);
  }
  for (const auto& e : body.allowlist) {
    if (!validThreatListEntry(e)) return api::Failure(400, "invalid allowlist entry: " + e);
  }
  const auto r = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    std::map<std::string, const ThreatFeed*> stored;
    for (const ThreatFeed& f : cfg.threat_intel.feeds) stored[f.id] = &f;
    for (ThreatFeed& f : body.feeds) {
      const auto it = stored.find(f.id);
      if (it == stored.end()) continue;
      f.last_fetched = it->second->last_fetched;
      f.last_success = it->second->last_success;
      f.last_error = it->second->last_error;
      f.entry_count = it->second->entry_count;
    }
    cfg.threat_intel = body;
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  return api::Reply::json(200, SavedReply{});
}

api::Result handleThreatIntelRefresh(const api::Request&) {
  spawnTask("threat-intel refresh", [] {
    if (Error err = refreshAllThreatFeeds()) {
      logRaw("[threat-intel] refresh failed: " + err.message() + "\n");
    }
  });
  return api::Reply::json(202, RefreshReply{});
}

}  // namespace zyt::inspection
