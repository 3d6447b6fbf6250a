#include "inspection/filter_scripts.h"

#include "platform/root.h"

namespace zyt::inspection {

RunResult runFilterScript(const char* script) {
  RunOptions o;
  o.argv = {sysPath(script)};
  o.combinedOutput = true;
  o.timeout = std::chrono::minutes(15);
  return runProcess(o);
}

}  // namespace zyt::inspection
