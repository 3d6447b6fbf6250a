#pragma once
// Flood protection: per-type rate meters and the martian-source rules in the
// table `inet zyt_dos`, and the drop counters of its rules.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/dos_config.h"
#include "platform/error.h"

namespace zyt::inspection {

inline constexpr const char* kDosNftScratch = "/tmp/zyt-dos.nft";

// The five flood types in the order the settings show them.
const std::vector<std::string>& dosTypeOrder();
bool validDosType(std::string_view type);
std::string dosTypeLabel(std::string_view type);
// Empty for a type without a match.
std::string dosFilterExpr(std::string_view type);
// The save's refusals (400 texts); a rate or burst below 1 is no refusal, the
// save fills in the type's default.
Error validateDos(const DosConfig& cfg);

std::string dosScript(bool enabled, bool antispoof, const std::vector<DosAttackConfig>& attacks);
// Deletes the table, then loads it unless neither the meters (enabled with
// attacks) nor the martian rules are asked for.
Error applyDosRules(bool enabled, bool antispoof, const std::vector<DosAttackConfig>& attacks);
// Counter key ("syn_flood_src", "antispoof_martian") to packets; rules that
// share a key are summed. Empty when the table is absent.
std::map<std::string, int64_t> readDosCounters();

}  // namespace zyt::inspection
