#pragma once
// The intrusion-prevention engine: its configuration file, rule files,
// run-mode file, packet hook table and unit, applied as one step under
// ipsEngineMu. Other layers that add rule files or reload the engine's rules
// use the paths and writers declared here.
#include <string>
#include <string_view>
#include <vector>

#include "model/firewall_v2.h"
#include "model/ips_engine_config.h"
#include "platform/error.h"
#include "platform/outcome.h"

namespace zyt::inspection {

// System paths (each goes through sysPath).
inline constexpr std::string_view kSuricataConfig = "/etc/suricata/suricata.yaml";
inline constexpr std::string_view kSuricataRulesDir = "/var/lib/suricata/rules";
inline constexpr std::string_view kSuricataRuleset = "/var/lib/suricata/rules/suricata.rules";
inline constexpr std::string_view kCustomRulesFile = "/var/lib/suricata/rules/zyt-custom.rules";
inline constexpr std::string_view kSniRulesFile = "/var/lib/suricata/rules/zyt-sni.rules";
inline constexpr std::string_view kHashRulesFile = "/var/lib/suricata/rules/zyt-hash.rules";
inline constexpr std::string_view kSuricataRunModeFile = "/etc/default/suricata";
inline constexpr std::string_view kSuricataRunModeDropIn =
    "/etc/systemd/system/suricata.service.d/zyt-runmode.conf";
inline constexpr std::string_view kIPSHookScript = "/tmp/zyt-ips.nft";
inline constexpr std::string_view kEveLog = "/var/log/suricata/eve.json";
inline constexpr std::string_view kSuricataCommandSocket =
    "/var/run/suricata/suricata-command.socket";

// Host interfaces in kernel order without loopback, virtual-Ethernet,
// container, WireGuard, Tailscale and bridge ones; empty when listing fails.
std::vector<std::string> dataInterfaces();

// The configuration text for these capture interfaces ("eth0" when none).
std::string renderSuricataConfig(const std::vector<std::string>& ifaces);
// Renders for dataInterfaces() and writes kSuricataConfig (0644). Callers
// hold ipsEngineMu.
Error writeSuricataConfigV2();

// A rule that may go into a rule file: one line, no control characters.
bool isSingleLineRule(std::string_view rule);
// The header line and the enabled signatures, one a line; a stored rule that
// is not a single line is left out and logged.
std::string renderCustomRules(const std::vector<CustomSignature>& sigs);
Error writeCustomRules(const std::vector<CustomSignature>& sigs);

// Fetches the first ruleset when none is present; a failed fetch is logged
// and returned, and the engine goes on with the rules it has.
Error ensureIPSRuleset();

// Installs the engine's package, writes its configuration (under
// ipsEngineMu), makes sure of a ruleset and starts it. A failed step gives
// the tool's output in `output`; a failed ruleset fetch, which the engine
// starts without, goes to `warnings`.
Error installIPSEngine(std::string& output, Steps& warnings);

// kSuricataRunModeFile for `mode`, the old drop-in removed and systemd told;
// every step runs, the failed ones are returned.
Error writeSuricataRunMode(const std::string& mode);

// The hook table script of an inline engine (ten lines).
std::string ipsHookScript();
// Deletes `inet zyt_ips` and, for an enabled "ips" engine, loads it again.
Error applyIPSHook(bool enabled, const std::string& mode);

// "suricatasc -c reload-rules" on the tool's default socket, after a rule
// file changed.
Error reloadSuricataRules();

// The whole apply of the section's "ips" settings; holds ipsEngineMu. The
// engine not (re)started or stopped as asked is an error; the failed steps
// it went on past (the ruleset fetch, the unit's enabling for boot) go to
// `warnings` when given.
Error applyIPSEngine(const firewall::FirewallConfigV2& cfg, Steps* warnings = nullptr);

// Starts one background apply of a copy of `cfg`. While one runs, the call
// marks it pending: the running task applies the saved section once more
// when it is done, so the last save always reaches the engine.
void startIPSApply(const firewall::FirewallConfigV2& cfg);

// The last finished background apply's error and warnings stay until an
// apply succeeds, also while the next one runs.
struct IPSApplyStatus {
  bool running = false;
  std::string err;
  std::vector<StepFailure> warnings;
};
IPSApplyStatus ipsApplyStatus();
// For tests: waits until no background apply runs.
void waitIPSApplyIdle();

// At start-up: rewrites the configuration and restarts the engine only when
// the bytes changed.
void syncIPSOnStart();

// The section's mode as the engine behaves: "ips" only when exactly so.
inline bool inlineMode(const std::string& mode) { return mode == "ips"; }

}  // namespace zyt::inspection
