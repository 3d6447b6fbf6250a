#include "inspection/filter_scripts.h"

#include "platform/root.h"
#include "platform/text.h"
#include "platform/tools.h"

namespace zyt::inspection {

RunResult runFilterScript(tools::ProgramName script) {
  return tools::run(script, {}, {.combinedOutput = true});
}

std::string filterUnitState(const std::string& unit) {
  const RunResult r = tools::run("systemctl", {"is-active", unit},
                                 {.timeout = std::chrono::seconds(10)});
  const std::string state(text::trimSpace(r.out));
  if (r.error && state.empty()) return "unknown";
  return state;
}

}  // namespace zyt::inspection
