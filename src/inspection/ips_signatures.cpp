#include "inspection/ips_signatures.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "inspection/ips_engine.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/tools.h"
#include "platform/host_tools.h"
#include "platform/process.h"
#include "platform/scratch_file.h"
#include "platform/tasks.h"

namespace zyt::inspection {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kSignatureTestDeadline = 2min;
constexpr std::chrono::milliseconds kUpdateDeadline = 30min;

struct SignatureUpdate {
  std::mutex mu;
  std::condition_variable idle;
  IPSUpdateState s;
};

SignatureUpdate& update() {
  static SignatureUpdate u;
  return u;
}

void finishUpdate(std::string last, std::string message, std::vector<StepFailure> warnings = {}) {
  SignatureUpdate& u = update();
  std::lock_guard lk(u.mu);
  u.s.running = false;
  u.s.last = std::move(last);
  u.s.message = std::move(message);
  u.s.warnings = std::move(warnings);
  u.s.finished = text::formatRFC3339(text::nowUnixNano());
  u.idle.notify_all();
}

void updateTask() {
  const RunResult r = tools::suricataUpdate(kUpdateDeadline);
  if (r.error) {
    finishUpdate("error", r.error.message() + ": " + tailStr(r.out));
    return;
  }
  tools::Command reload = tools::suricataReloadRulesArgv(std::string(kSuricataCommandSocket));
  reload.args.insert(reload.args.begin(), {"-n", "19", std::string(reload.program.name())});
  // Updated on disk all the same; the engine loads it at its next start.
  Steps warnings;
  if (!warnings.check("suricatasc -c reload-rules", tools::run("nice", std::move(reload.args), tools::kCombined))) {
    finishUpdate("ok", "ruleset updated; the engine did not reload it", warnings.failed());
    return;
  }
  finishUpdate("ok", "ruleset updated and reloaded");
}

}  // namespace

namespace {

// The engine's own test of a rules file's text, one rule a line.
Error engineTestRules(const std::string& rules) {
  ScratchDir dir;
  if (Error err = ScratchDir::create("zyt-sig-test-", dir)) return err;
  const std::string file = dir.path() + "/zyt-sig-test.rules";
  if (Error err = writeFile(file, rules, 0644)) return err;
  const RunResult r = tools::run(tools::suricataTestRulesArgv(file, dir.path()),
                                {.combinedOutput = true, .timeout = kSignatureTestDeadline});
  if (r.error) return Error(std::string(text::trimSpace(r.out)));
  return {};
}

// What can be told without the engine.
Error ruleForm(std::string_view rule, bool engine) {
  if (!isSingleLineRule(text::trimSpace(rule))) return Error("rule must be a single line");
  if (engine) return {};
  if (rule.find('(') != std::string_view::npos && rule.find("sid:") != std::string_view::npos) return {};
  return Error("rule must contain options incl. sid:");
}

}  // namespace

Error validateCustomRule(std::string_view rule) {
  const bool engine = commandExists("suricata");
  if (Error e = ruleForm(rule, engine)) return e;
  if (!engine) return {};
  return engineTestRules(std::string(rule) + "\n");
}

Error validateCustomSignatures(const std::vector<CustomSignature>& sigs) {
  const bool engine = commandExists("suricata");
  std::string all;
  for (size_t i = 0; i < sigs.size(); ++i) {
    Error e = text::trimSpace(sigs[i].rule).empty() ? Error("rule text is required")
                                                    : ruleForm(sigs[i].rule, engine);
    if (!e) {
      all += sigs[i].rule + "\n";
      continue;
    }
    if (e.message() != "rule text is required") e = Error("invalid signature: " + e.message());
    return errorf("custom rule {}: {}", i, e.message());
  }
  // One run of the engine for the whole list; one a rule only to name the
  // first it refuses.
  if (!engine || sigs.empty()) return {};
  const Error together = engineTestRules(all);
  if (!together) return {};
  for (size_t i = 0; i < sigs.size(); ++i) {
    if (Error e = validateCustomSignature(sigs[i])) return errorf("custom rule {}: {}", i, e.message());
  }
  return errorf("custom rules: invalid signatures: {}", together.message());
}

Error validateCustomSignature(const CustomSignature& sig) {
  if (text::trimSpace(sig.rule).empty()) return Error("rule text is required");
  if (Error err = validateCustomRule(sig.rule)) return Error("invalid signature: " + err.message());
  return {};
}

std::string tailStr(std::string_view s) {
  if (s.size() <= 300) return std::string(s);
  return "..." + std::string(s.substr(s.size() - 300));
}

IPSUpdateState ipsUpdateState() {
  SignatureUpdate& u = update();
  std::lock_guard lk(u.mu);
  return u.s;
}

bool runSuricataUpdate() {
  SignatureUpdate& u = update();
  {
    std::lock_guard lk(u.mu);
    if (u.s.running) return false;
    u.s.running = true;
    u.s.last = "running";
    u.s.message = "downloading ET Open ruleset...";
  }
  spawnTask("ips ruleset update", updateTask);
  return true;
}

void waitIPSUpdateIdle() {
  SignatureUpdate& u = update();
  std::unique_lock lk(u.mu);
  u.idle.wait(lk, [&] { return !u.s.running; });
}

}  // namespace zyt::inspection
