#include "inspection/ips_engine.h"

#include <net/if.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/core.h>

#include "model/config_store.h"
#include "inspection/engine_locks.h"
#include "inspection/suricata_template.h"
#include "platform/daemon_file.h"
#include "platform/written_files.h"
#include "platform/files.h"
#include "platform/layer_table.h"
#include "platform/text.h"
#include "platform/host_tools.h"
#include "platform/log.h"
#include "platform/netlink.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/tasks.h"
#include "platform/tools.h"

namespace zyt::inspection {

namespace {

[[maybe_unused]] const WrittenFile& kSuricataConfigDecl = declareWrittenFile(std::string(kSuricataConfig), 0644);
[[maybe_unused]] const WrittenFile& kCustomRulesDecl = declareWrittenFile(std::string(kCustomRulesFile), 0644);
[[maybe_unused]] const WrittenFile& kRunModeDecl = declareWrittenFile(std::string(kSuricataRunModeFile), 0644);

}  // namespace

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kIPSInstallDeadline = 30min;

// A first ruleset download, or the check of a full ruleset, takes minutes.
constexpr std::chrono::milliseconds kRulesetFetchDeadline = 30min;
constexpr std::chrono::milliseconds kConfigTestDeadline = 10min;

constexpr std::array kSkippedPrefixes = {"veth", "docker", "wg", "tailscale", "br-", "virbr"};

struct ApplyState {
  std::mutex mu;
  std::condition_variable idle;
  bool running = false;
  bool pending = false;  // a save arrived while an apply ran
  std::string err;
};

ApplyState& state() {
  static ApplyState s;
  return s;
}

// A file's content before a step that may have to be undone; nullopt when
// the file was absent.
std::optional<std::string> snapshot(const std::string& path) {
  std::string data;
  if (readFile(path, data)) return std::nullopt;
  return data;
}

void restore(const std::string& path, const std::optional<std::string>& before) {
  Error err = before ? replaceFile(path, *before, {.mode = 0644}) : removeFile(path);
  if (err) logf("ips: restoring {}: {}", path, err.message());
}

void runBackgroundApply(firewall::FirewallConfigV2 cfg) {
  for (;;) {
    const Error err = applyIPSEngine(cfg);
    if (err) {
      logf("ips: background apply failed: {}", err.message());
    } else {
      logf("ips: engine applied (enabled={} mode={})", cfg.ips.enabled, cfg.ips.mode);
    }
    ApplyState& s = state();
    std::unique_lock lk(s.mu);
    if (s.pending) {
      s.pending = false;
      lk.unlock();
      cfg = firewall::readFirewallConfigV2();
      continue;
    }
    s.running = false;
    s.err = err ? err.message() : "";
    s.idle.notify_all();
    return;
  }
}

}  // namespace

std::vector<std::string> dataInterfaces() {
  std::vector<std::string> out;
  const auto links = kernelLinks();
  if (!links) return out;
  for (const KernelLink& l : *links) {
    if ((l.flags & IFF_LOOPBACK) != 0 || l.name == "lo") continue;
    bool skip = false;
    for (const char* p : kSkippedPrefixes) skip = skip || l.name.starts_with(p);
    if (!skip) out.push_back(l.name);
  }
  return out;
}

std::string renderSuricataConfig(const std::vector<std::string>& ifaces) {
  std::string entries;
  const std::vector<std::string> names = ifaces.empty() ? std::vector<std::string>{"eth0"} : ifaces;
  for (size_t n = 0; n < names.size(); ++n) {
    entries += fmt::format(
        "  - interface: {}\n    cluster-id: {}\n    cluster-type: cluster_flow\n"
        "    defrag: yes\n    tpacket-v3: yes\n",
        names[n], 99 - static_cast<int64_t>(n));
  }
  std::string text(kSuricataTemplate);
  const size_t at = text.find(kSuricataTemplatePlaceholder);
  text.replace(at, kSuricataTemplatePlaceholder.size(), entries);
  return text;
}

Error writeSuricataConfigV2() {
  const std::string path = sysPath(kSuricataConfig);
  (void)mkdirAll(path.substr(0, path.rfind('/')), 0755);
  return installDaemonFile({.path = std::string(kSuricataConfig)}, renderSuricataConfig(dataInterfaces())).error;
}

bool isSingleLineRule(std::string_view rule) {
  for (const unsigned char c : rule) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string renderCustomRules(const std::vector<CustomSignature>& sigs) {
  std::string text = "# ZYT OS custom signatures — managed by zyt-api. Do not edit by hand.\n";
  for (const CustomSignature& s : sigs) {
    if (!s.enabled) continue;
    const std::string_view rule = text::trimSpace(s.rule);
    if (rule.empty() || rule.starts_with("#")) continue;
    if (!isSingleLineRule(rule)) {
      logf("ips: custom signature {} skipped: rule must be a single line", text::quote(s.id));
      continue;
    }
    text.append(rule);
    text.push_back('\n');
  }
  return text;
}

Error writeCustomRules(const std::vector<CustomSignature>& sigs) {
  (void)mkdirAll(sysPath(kSuricataRulesDir), 0755);
  // Replaced whole: the engine may reload its rules at any moment.
  return installDaemonFile({.path = std::string(kCustomRulesFile)}, renderCustomRules(sigs)).error;
}

Error installIPSEngine(std::string& output) {
  RunOptions o;
  o.argv = {"apt-get", "install", "-y", "suricata"};
  o.extraEnv = {"DEBIAN_FRONTEND=noninteractive"};
  o.combinedOutput = true;
  o.timeout = kIPSInstallDeadline;
  const RunResult r = runProcess(o);
  if (r.error) {
    output = r.out;
    return r.error;
  }
  {
    std::lock_guard lk(ipsEngineMu);
    if (Error err = writeSuricataConfigV2()) return Error("config write: " + err.message());
  }
  ensureIPSRuleset();
  (void)tools::systemctl({"enable", "--now", "suricata"});
  return {};
}

void ensureIPSRuleset() {
  std::string existing;
  if (!readFile(sysPath(kSuricataRuleset), existing) && !existing.empty()) return;
  if (!commandExists("suricata-update")) {
    logLine("ips: suricata-update not installed; ET Open rules unavailable");
    return;
  }
  logLine("ips: fetching ET Open ruleset via suricata-update (first enable)...");
  const RunResult r = tools::suricataUpdate(kRulesetFetchDeadline);
  if (r.error) {
    logf("ips: suricata-update failed (continuing with existing rules): {}: {}", r.error.message(),
         r.out);
  } else {
    logLine("ips: ET Open ruleset installed");
  }
}

void writeSuricataRunMode(const std::string& mode) {
  const std::vector<std::string> ifaces = dataInterfaces();
  const std::string text = fmt::format(
      "# Managed by zyt-api\nRUN=yes\nLISTENMODE={}\nIFACE={}\nNFQUEUE=0\n",
      inlineMode(mode) ? "nfqueue" : "af-packet", ifaces.empty() ? "eth0" : ifaces.front());
  (void)installDaemonFile({.path = std::string(kSuricataRunModeFile)}, text);
  (void)removeFile(sysPath(kSuricataRunModeDropIn));
  (void)tools::systemctl({"daemon-reload"});
}

std::string ipsHookScript() {
  return "table inet zyt_ips {\n"
         "  chain forward {\n"
         "    type filter hook forward priority filter - 145; policy accept;\n"
         "    counter queue num 0 bypass\n"
         "  }\n"
         "  chain input {\n"
         "    type filter hook input priority filter - 145; policy accept;\n"
         "    counter queue num 0 bypass\n"
         "  }\n"
         "}\n";
}

Error applyIPSHook(bool enabled, const std::string& mode) {
  constexpr LayerTable table{"inet", "zyt_ips", kIPSHookScript, "nft load zyt_ips"};
  table.remove();
  if (!enabled || !inlineMode(mode)) return {};
  return table.load(ipsHookScript());
}

void reloadSuricataRules() {
  RunOptions o;
  o.argv = tools::suricataReloadRulesArgv();
  o.combinedOutput = true;
  (void)runProcess(o);
}

Error applyIPSEngine(const firewall::FirewallConfigV2& cfg) {
  config::assertOutsideUpdateCycle("ips engine apply");
  std::lock_guard lk(ipsEngineMu);
  const IPSEngineConfig& ips = cfg.ips;
  if (!commandExists("suricata")) return Error("suricata not installed");

  const std::string yamlPath = sysPath(kSuricataConfig);
  const std::string rulesPath = sysPath(kCustomRulesFile);
  const std::optional<std::string> yamlBefore = snapshot(yamlPath);
  const std::optional<std::string> rulesBefore = snapshot(rulesPath);

  if (Error err = writeCustomRules(ips.custom_rules)) return wrapError("custom rules", err);
  if (Error err = writeSuricataConfigV2()) return wrapError("suricata.yaml", err);
  if (ips.enabled) ensureIPSRuleset();

  // Not installDaemonFile's check: the ruleset is fetched between the writes
  // and the test, and a refusal puts both files back.
  RunOptions test;
  // Queue 0 in every mode, as the engine is started with.
  test.argv = tools::suricataTestArgv(yamlPath);
  test.combinedOutput = true;
  test.timeout = kConfigTestDeadline;
  const RunResult tested = runProcess(test);
  if (tested.error) {
    // A reboot must not start the unit on files known to fail.
    restore(yamlPath, yamlBefore);
    restore(rulesPath, rulesBefore);
    return errorf("suricata config test failed: {}: {}", tested.error.message(), tested.out);
  }

  if (Error err = applyIPSHook(ips.enabled, ips.mode)) return err;
  if (ips.enabled) {
    writeSuricataRunMode(ips.mode);
    (void)tools::systemctl({"enable", "suricata"});
    (void)tools::systemctl({"restart", "suricata"});
  } else {
    (void)tools::systemctl({"stop", "suricata"});
  }
  return {};
}

void startIPSApply(const firewall::FirewallConfigV2& cfg) {
  ApplyState& s = state();
  {
    std::lock_guard lk(s.mu);
    if (s.running) {
      s.pending = true;
      return;
    }
    s.running = true;
    s.pending = false;
    s.err.clear();
  }
  spawnTask("ips apply", [copy = cfg] { runBackgroundApply(copy); });
}

IPSApplyStatus ipsApplyStatus() {
  ApplyState& s = state();
  std::lock_guard lk(s.mu);
  return {s.running, s.err};
}

void waitIPSApplyIdle() {
  ApplyState& s = state();
  std::unique_lock lk(s.mu);
  s.idle.wait(lk, [&] { return !s.running; });
}

void syncIPSOnStart() {
  IPSEngineConfig ips;
  firewall::viewFirewallConfig([&](const firewall::FirewallConfigV2& cfg) { ips = cfg.ips; });
  if (!ips.enabled || !commandExists("suricata")) return;
  std::lock_guard lk(ipsEngineMu);
  const std::string path = sysPath(kSuricataConfig);
  std::string before;
  (void)readFile(path, before);
  if (Error err = writeSuricataConfigV2()) {
    logf("ips: startup config sync failed: {}", err.message());
    return;
  }
  std::string after;
  (void)readFile(path, after);
  if (after == before) return;
  logf("ips: suricata.yaml changed (upgrade); reapplying engine in {} mode", text::quote(ips.mode));
  writeSuricataRunMode(ips.mode);
  if (Error err = applyIPSHook(true, ips.mode)) logf("ips: nft hook: {}", err.message());
  (void)tools::systemctl({"restart", "suricata"});
}

}  // namespace zyt::inspection
