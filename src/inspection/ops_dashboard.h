#pragma once
// One view of every security layer: its switch, a size figure, its blocks
// and service state, with the latest intrusion alerts and the hosts that
// draw the most of them. It only reads.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "model/firewall_v2.h"
#include "platform/json_value.h"

namespace zyt::inspection {

inline constexpr const char* kEveJsonLog = "/var/log/suricata/eve.json";

struct LayerStat {
  std::string name;
  bool enabled = false;
  int64_t total = 0;
  int64_t blocked_today = 0;
  std::string status;
  std::string note;

  static constexpr std::string_view jsonName = "LayerStat";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{
        field("name", &LayerStat::name),     field("enabled", &LayerStat::enabled),
        field("total", &LayerStat::total),   field("blocked_today", &LayerStat::blocked_today),
        field("status", &LayerStat::status), field("note", &LayerStat::note, json::kOmitEmpty)};
  }
};

struct OpsDashboard {
  std::string generated_at;
  json::Slice<LayerStat> layers;
  json::Value recent_alerts;        // null when the event log cannot be opened
  json::Value top_blocked_domains;  // likewise

  static constexpr std::string_view jsonName = "OpsDashboard";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("generated_at", &OpsDashboard::generated_at),
                      field("layers", &OpsDashboard::layers),
                      field("recent_alerts", &OpsDashboard::recent_alerts),
                      field("top_blocked_domains", &OpsDashboard::top_blocked_domains)};
  }
};

// The layers as `cfg`, the stored firewall section, switches them.
OpsDashboard buildOpsDashboard(const firewall::FirewallConfigV2& cfg);

std::pair<int64_t, int64_t> readSuricataCounters();  // accepted, blocked
int64_t countCIcapVirusEvents();
int64_t countSquidDenies();
std::pair<int64_t, int64_t> countSquidBumpSplice();  // bumped, spliced
int64_t parseIntSafe(std::string_view text);
std::string intToStr(int64_t v);

// Both readers over one pass of the event log.
struct EveAlertSummary {
  json::Value recent;  // newest first, or null
  json::Value top;     // or null
};
EveAlertSummary readEveAlerts(size_t recentLimit, size_t topLimit);
json::Value readRecentAlerts(size_t limit);
json::Value readTopBlockedDomains(size_t limit);

}  // namespace zyt::inspection

ZYT_JSON_EXTERN(zyt::inspection::LayerStat);
ZYT_JSON_EXTERN(zyt::inspection::OpsDashboard);
