#pragma once
// The image's filter scripts, run without arguments, output of both streams
// together, and the state of the units they drive.
#include <string>

#include "platform/tools.h"

namespace zyt::inspection {

inline constexpr const char* kFilterApplyScript = "/opt/zyt-os/scripts/zyt-filter-apply.sh";
inline constexpr const char* kFilterCategoriesScript =
    "/opt/zyt-os/scripts/zyt-filter-categories.sh";

// Category downloads can be slow; a hung script still ends at its row's
// deadline.
RunResult runFilterScript(tools::ProgramName script);

// What "systemctl is-active" printed for a unit the filters run on, even
// for a stopped unit; "unknown" when it failed without a word.
std::string filterUnitState(const std::string& unit);

}  // namespace zyt::inspection
