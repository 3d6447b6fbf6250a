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

void finishUpdate(std::string last, std::string message) {
  SignatureUpdate& u = update();
  std::lock_guard lk(u.mu);
  u.s.running = false;
  u.s.last = std::move(last);
  u.s.message = std::move(message);
  u.s.finished = text::formatRFC3339(text::nowUnixNano());
  u.idle.notify_all();
}

void updateTask() {
  const RunResult r = tools::suricataUpdate(kUpdateDeadline);
  if (r.error) {
    finishUpdate("error", r.error.message() + ": " + tailStr(r.out));
    return;
  }
  RunOptions reload;
  reload.argv = {"nice", "-n", "19"};
  for (std::string& a : tools::suricataReloadRulesArgv(std::string(kSuricataCommandSocket))) {
    reload.argv.push_back(std::move(a));
  }
  reload.combinedOutput = true;
  (void)runProcess(reload);
  finishUpdate("ok", "ruleset updated and reloaded");
}

}  // namespace

Error validateCustomRule(std::string_view rule) {
  if (!isSingleLineRule(text::trimSpace(rule))) return Error("rule must be a single line");
  if (!commandExists("suricata")) {
    if (rule.find('(') != std::string_view::npos && rule.find("sid:") != std::string_view::npos) {
      return {};
    }
    return Error("rule must contain options incl. sid:");
  }
  ScratchDir dir;
  if (Error err = ScratchDir::create("zyt-sig-test-", dir)) return err;
  const std::string file = dir.path() + "/zyt-sig-test.rules";
  if (Error err = writeFile(file, std::string(rule) + "\n", 0644)) return err;
  RunOptions o;
  o.argv = tools::suricataTestRulesArgv(file, dir.path());
  o.combinedOutput = true;
  o.timeout = kSignatureTestDeadline;
  const RunResult r = runProcess(o);
  if (r.error) return Error(std::string(text::trimSpace(r.out)));
  return {};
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
