#pragma once
// The read side of the IDS engine: the event-log tail and its buffer, the
// live probes (effective mode, hook table, rule count, restarts, uptime) and
// the ruleset statistics. The dashboard uses the probes too.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json_value.h"

namespace zyt::inspection {

struct IPSEvent {
  std::string timestamp;
  std::string event_type;
  std::string src_ip;
  int64_t src_port = 0;
  std::string dest_ip;
  int64_t dest_port = 0;
  std::string proto;
  json::Value alert;  // passed through; left out when absent

  static constexpr std::string_view jsonName = "ipsEvent";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    using R = IPSEvent;
    return json::Fields{field("timestamp", &R::timestamp),
                      field("event_type", &R::event_type),
                      field("src_ip", &R::src_ip, kOmitEmpty),
                      field("src_port", &R::src_port, kOmitEmpty),
                      field("dest_ip", &R::dest_ip, kOmitEmpty),
                      field("dest_port", &R::dest_port, kOmitEmpty),
                      field("proto", &R::proto, kOmitEmpty),
                      field("alert", &R::alert, kOmitEmpty)};
  }
};

inline constexpr size_t kEveBufferSize = 500;
inline constexpr size_t kEveLineLimit = size_t{1} << 20;

// One follower of the event log. A pass reads from the remembered position
// to the end and keeps the alert and drop events; the position moves past
// the last complete line, so a line still being written waits for the next
// pass. A line over 1 MiB is skipped. A shorter file (rotated, truncated) is
// read again from its start.
class EveTail {
 public:
  explicit EveTail(std::string path) : path_(std::move(path)) {}
  void pass();
  int64_t position() const { return pos_; }

 private:
  std::string path_;
  int64_t pos_ = 0;
};

// The kept events, oldest first (at most kEveBufferSize).
std::vector<IPSEvent> eveEvents();
size_t eveBufferCount();
void clearEveBufferForTest();

// The tail of kEveLog as a task: the first pass after 2 s, then every 2 s.
void startEveTailer();

// "ips", "ids" or "" from the running engine's command line.
std::string suricataEffectiveMode();

// systemd reports the engine's unit active.
bool suricataRunning();
// Whether `inet zyt_ips` is loaded.
bool ipsQueueHooked();
// Signature lines of the ruleset, custom and SNI files.
int64_t suricataRuleCount();
struct RestartInfo {
  int64_t restarts = 0;
  int64_t uptimeSeconds = -1;  // -1: unknown
};
RestartInfo suricataRestartInfo();
bool ipsCrashLooping(int64_t restarts, int64_t uptimeSeconds);

struct CatStats {
  std::string name;
  int64_t total = 0;
  int64_t enabled = 0;

  static constexpr std::string_view jsonName = "catStats";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("name", &CatStats::name), field("total", &CatStats::total),
                      field("enabled", &CatStats::enabled)};
  }
};
struct RuleStats {
  int64_t total = 0;
  int64_t enabled = 0;
  std::vector<CatStats> categories;  // most enabled first, at most 60
};
// Counts the rules of a ruleset text (one pass; a line over 1 MiB ends it).
RuleStats ruleStatsOf(std::string_view text);
// The same over a file read in pieces; the error is the open's.
Error ruleStatsOfFile(const std::string& path, RuleStats& out);

}  // namespace zyt::inspection

ZYT_JSON_EXTERN(zyt::inspection::IPSEvent);
ZYT_JSON_EXTERN(zyt::inspection::CatStats);
