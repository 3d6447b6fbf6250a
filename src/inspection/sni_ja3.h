#pragma once
// TLS server-name and client-fingerprint blocking: one generated rule file
// for the IDS engine, built from the "sni_ja3" settings and the threat
// lists, and the engine's rule reload.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/sni_ja3_config.h"
#include "inspection/ips_engine.h"
#include "platform/error.h"
#include "platform/json.h"

namespace zyt::inspection {

inline constexpr const char* kSniJa3StatsFile = "/var/lib/zyt/threat-intel/sni-ja3-stats.json";
inline constexpr size_t kMaxSniRules = 50000;

// Held for a whole regeneration; taken before ipsEngineMu, never after (both
// rank 2, platform/guarded.h).
extern std::mutex sniLock;

struct SniJa3Stats {
  int64_t sni_rules_active = 0;
  int64_t ja3_rules_active = 0;
  json::Time last_generated;
  int64_t blocks_today = 0;

  static constexpr std::string_view jsonName = "SniJa3Stats";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("sni_rules_active", &SniJa3Stats::sni_rules_active),
                      field("ja3_rules_active", &SniJa3Stats::ja3_rules_active),
                      field("last_generated", &SniJa3Stats::last_generated),
                      field("blocks_today", &SniJa3Stats::blocks_today)};
  }
};

std::vector<JA3Entry> defaultJA3List();
Error seedDefaultSniJa3();

// The PUT checks: 400 texts.
Error validateSniJa3(const SniJa3Config& cfg);

// Backslash, double quote and ";" escaped as the rule language wants them.
std::string suricataEscapeContent(std::string_view text);

// The rule text for a settings record and the threat lists read from disk,
// with its SNI and JA3 rule counts.
struct SniRules {
  std::string text;
  int64_t sni = 0;
  int64_t ja3 = 0;
};
SniRules buildSniRules(const SniJa3Config& cfg, const std::vector<std::string>& threatAllowlist);

Error regenerateSniRules();
Error ensureSuricataIncludesSNIRules();
// The engine's rule reload on its command socket, with its output on failure.
Error reloadSuricataRulesOnSocket();

void writeSniJa3Stats(int64_t sni, int64_t ja3, json::Time when, int64_t blocks);
SniJa3Stats readSniJa3Stats();

void startSniJa3Ticker();

}  // namespace zyt::inspection

ZYT_JSON_EXTERN(zyt::inspection::SniJa3Stats);
