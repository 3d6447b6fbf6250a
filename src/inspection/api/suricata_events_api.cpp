#include "inspection/api/suricata_events_api.h"

#include <sys/stat.h>

#include "model/config_store.h"
#include "inspection/ips_engine.h"
#include "inspection/suricata_events.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/host_tools.h"
#include "platform/root.h"

namespace zyt::inspection {

namespace {

struct IPSStatusReply {
  bool installed = false;
  bool configured = false;
  bool running = false;
  bool enabled = false;
  std::string mode;
  std::string effective_mode;
  bool mode_matches = false;
  std::vector<std::string> interfaces;
  std::vector<std::string> inspected;
  bool queue_hooked = false;
  int64_t rule_count = 0;
  bool applying = false;
  std::string apply_error;
  json::Slice<StepFailure> apply_warnings;
  int64_t restart_count = 0;
  int64_t uptime_seconds = -1;
  bool crash_looping = false;
  bool healthy = false;
  int64_t event_buffer_size = 0;
  std::vector<std::string> available_categories{
      "et-open",       "et-pro",           "snort-community", "emerging-malware", "emerging-exploit",
      "emerging-trojan", "emerging-scan", "emerging-dos",    "emerging-botcc"};

  static constexpr std::string_view jsonName = "ipsStatusReply";
  static constexpr auto jsonFields() {
    using json::field;
    using R = IPSStatusReply;
    return json::Fields{field("installed", &R::installed),
                      field("configured", &R::configured),
                      field("running", &R::running),
                      field("enabled", &R::enabled),
                      field("mode", &R::mode),
                      field("effective_mode", &R::effective_mode),
                      field("mode_matches", &R::mode_matches),
                      field("interfaces", &R::interfaces),
                      field("inspected", &R::inspected),
                      field("queue_hooked", &R::queue_hooked),
                      field("rule_count", &R::rule_count),
                      field("applying", &R::applying),
                      field("apply_error", &R::apply_error),
                      field("apply_warnings", &R::apply_warnings, json::kOmitEmpty),
                      field("restart_count", &R::restart_count),
                      field("uptime_seconds", &R::uptime_seconds),
                      field("crash_looping", &R::crash_looping),
                      field("healthy", &R::healthy),
                      field("event_buffer_size", &R::event_buffer_size),
                      field("available_categories", &R::available_categories)};
  }
};

struct EventsReply {
  std::vector<IPSEvent> events;

  static constexpr std::string_view jsonName = "eventsReply";
  static constexpr auto jsonFields() { return json::Fields{json::field("events", &EventsReply::events)}; }
};

struct RuleStatsReply {
  bool installed = true;
  int64_t total_rules = 0;
  int64_t enabled_rules = 0;
  std::vector<CatStats> categories;
  std::string last_updated;

  static constexpr std::string_view jsonName = "ruleStatsReply";
  static constexpr auto jsonFields() {
    using json::field;
    using R = RuleStatsReply;
    return json::Fields{field("installed", &R::installed), field("total_rules", &R::total_rules),
                      field("enabled_rules", &R::enabled_rules),
                      field("categories", &R::categories), field("last_updated", &R::last_updated)};
  }
};

struct RuleStatsMissing {
  bool installed = false;
  std::string error;

  static constexpr std::string_view jsonName = "ruleStatsMissing";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("installed", &RuleStatsMissing::installed),
                      json::field("error", &RuleStatsMissing::error)};
  }
};

}  // namespace

api::Result handleIPSStatus(const api::Request&) {
  firewall::FirewallConfigV2 cfg;
  if (auto failure = api::readForPage(firewall::readFirewallConfigForUpdate, cfg)) return *failure;
  const IPSEngineConfig& ips = cfg.ips;
  IPSStatusReply s;
  s.installed = commandExists("suricata");
  s.configured = fileExists(sysPath(kSuricataConfig));
  s.running = suricataRunning();
  s.enabled = ips.enabled;
  s.mode = ips.mode;
  s.effective_mode = suricataEffectiveMode();
  // A stored empty mode behaves as detection.
  const std::string behaves = ips.mode.empty() ? "ids" : ips.mode;
  s.mode_matches = s.effective_mode.empty() || s.effective_mode == behaves;
  s.interfaces = dataInterfaces();
  s.inspected = inlineMode(ips.mode) ? std::vector<std::string>{"all (nfqueue: forward+input)"}
                                     : s.interfaces;
  s.queue_hooked = ipsQueueHooked();
  s.rule_count = suricataRuleCount();
  const IPSApplyStatus apply = ipsApplyStatus();
  s.applying = apply.running;
  s.apply_error = apply.err;
  if (!apply.warnings.empty()) s.apply_warnings = apply.warnings;
  const RestartInfo restarts = suricataRestartInfo();
  s.restart_count = restarts.restarts;
  s.uptime_seconds = restarts.uptimeSeconds;
  s.crash_looping = ipsCrashLooping(restarts.restarts, restarts.uptimeSeconds);
  s.healthy = s.running && s.rule_count > 0 && s.mode_matches &&
              !(inlineMode(ips.mode) && !s.queue_hooked) && !s.crash_looping;
  s.event_buffer_size = static_cast<int64_t>(eveBufferCount());
  return api::Reply::json(200, s);
}

api::Result handleIPSEvents(const api::Request&) {
  const std::vector<IPSEvent> all = eveEvents();
  EventsReply r;
  for (auto it = all.rbegin(); it != all.rend() && r.events.size() < 100; ++it) {
    r.events.push_back(*it);
  }
  return api::Reply::json(200, r);
}

api::Result handleIPSRuleStats(const api::Request&) {
  const std::string path = sysPath(kSuricataRuleset);
  RuleStats stats;
  if (Error err = ruleStatsOfFile(path, stats)) {
    return api::Reply::json(200, RuleStatsMissing{false, err.message()});
  }
  RuleStatsReply r;
  r.total_rules = stats.total;
  r.enabled_rules = stats.enabled;
  r.categories = stats.categories;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    r.last_updated = text::formatRFC3339(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
  }
  return api::Reply::json(200, r);
}

}  // namespace zyt::inspection
