#pragma once
// The administrator's own signatures and the engine's ruleset updates.
#include <string>
#include <string_view>
#include <vector>

#include "model/ips_engine_config.h"
#include "platform/error.h"
#include "platform/outcome.h"

namespace zyt::inspection {

// Checks one rule: a single line, then the engine's own signature test (in a
// private directory of its own per check), or, without the engine, the
// presence of options and a sid.
Error validateCustomRule(std::string_view rule);
// The save's refusals of one signature (400 texts).
Error validateCustomSignature(const CustomSignature& sig);
// The same over a stored list, "custom rule N: " before the first refusal,
// with one engine run for a list it accepts.
Error validateCustomSignatures(const std::vector<CustomSignature>& sigs);

struct IPSUpdateState {
  bool running = false;
  std::string last;  // "", "running", "ok" or "error"
  std::string message;
  std::string finished;  // RFC 3339, empty until one ended
  std::vector<StepFailure> warnings;  // of the last update: a reload the engine refused
};
IPSUpdateState ipsUpdateState();
// Starts the background ruleset update; false when one is already running.
bool runSuricataUpdate();
// For tests: waits until no update runs.
void waitIPSUpdateIdle();

// The output itself when at most 300 bytes, else "..." and its last 300.
std::string tailStr(std::string_view s);

}  // namespace zyt::inspection
