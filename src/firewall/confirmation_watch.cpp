#include "firewall/confirmation_watch.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <thread>

#include "platform/activity.h"
#include "platform/written_files.h"
#include "firewall/compiler/render_report.h"
#include "firewall/rollback_unit.h"
#include "firewall/ruleset_loader.h"
#include "platform/files.h"
#include "platform/guarded.h"
#include "platform/text.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/tasks.h"
#include "platform/tools.h"
#include "platform/json_codec.h"

namespace zyt::firewall {

namespace {

// What the boot loads before the service starts: the confirmed tables.
[[maybe_unused]] const WrittenFile& kBootTableDecl = declareWrittenFile(std::string(kBootTableFile), 0644);

std::optional<int64_t> positiveEnv(const char* name) {
  const char* v = std::getenv(name);
  int64_t n = 0;
  if (!v || text::atoi(v, n) || n <= 0) return std::nullopt;
  return n;
}

Guarded<ApplyTimings>& timings() {
  static auto& t = *new Guarded<ApplyTimings>([] {
    ApplyTimings d;
    if (auto v = positiveEnv("ZYT_TEST_ROLLBACK_SECONDS")) d.rollbackSeconds = *v;
    if (auto v = positiveEnv("ZYT_TEST_CONFIRM_WATCH_MS")) d.watch = std::chrono::milliseconds(*v);
    if (auto v = positiveEnv("ZYT_TEST_HEALTH_DELAY_MS")) {
      d.healthDelay = std::chrono::milliseconds(*v);
    }
    if (auto v = positiveEnv("ZYT_TEST_CONFIRM_POLL_MS")) d.poll = std::chrono::milliseconds(*v);
    return d;
  }());
  return t;
}

// Arming a rollback and confirming one exclude each other, so a watch never
// cancels a timer that a newer apply armed after it looked. Taken after the
// apply's own lock (rank 2, guarded.h).
std::mutex confirmMu;
uint64_t watchEpoch = 0;  // guarded by confirmMu
std::atomic<uint64_t> publishedEpoch{0};
// The watch of the apply now awaiting its confirmation: its epoch and the
// request time it waits to see passed. Guarded by confirmMu.
struct Watched {
  uint64_t epoch = 0;
  int64_t baselineUnixNano = 0;
};
std::optional<Watched> watched;

// The user table and, when one is loaded, the NAT table beside it: what the
// apply confirmed is both.
void saveUserTableTo(const std::string& bootFile) {
  if (Error err = saveLoadedTables(bootFile)) {
    logf("firewall apply: boot table not saved: {}", err.message());
  }
}

}  // namespace

ApplyTimings applyTimings() { return timings().copy(); }

void setApplyTimingsForTest(const ApplyTimings& t) {
  timings().with([&](ApplyTimings& held) { held = t; });
}

int64_t nowUnixSeconds() { return text::nowUnixNano() / 1'000'000'000; }

void removeApplyFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  logf("firewall apply: {}", pathError("remove", path, errno).message());
}

std::optional<FirewallPending> readFirewallPending() {
  const std::string path = sysPath(kPendingFile);
  std::string text;
  if (readFile(path, text)) return std::nullopt;
  FirewallPending rec;
  if (json::unmarshal(text, rec)) return std::nullopt;
  if (!rollbackArmed()) {
    removeApplyFile(path);
    return std::nullopt;
  }
  return rec;
}

void saveUserTableForBoot() { saveUserTableTo(sysPath(kBootTableFile)); }

void followFiredRollback() {
  if (fileExists(sysPath(kRollbackFiredFile))) settleLoadedRenderReport(true);
}

Error confirmPendingApply(const FirewallPending& pending) {
  std::lock_guard lk(confirmMu);
  if (!pending.at_job_id.empty()) {
    if (Error e = cancelRollback()) return e;
  }
  settleLoadedRenderReport(false);
  removeApplyFile(sysPath(kPendingFile));
  removeApplyFile(sysPath(kApplyIdFile));
  saveUserTableForBoot();
  watched.reset();
  return {};
}

Error armApplyRollback(const std::function<Error()>& arm, uint64_t& epoch) {
  std::lock_guard lk(confirmMu);
  // A request after the watched apply's load, this apply's own included,
  // confirmed that apply even if its watch has not looked yet: its tables,
  // still the live ones before this apply loads, are kept for boot.
  if (watched && watched->epoch == watchEpoch &&
      lastExternalReqNano.load() > watched->baselineUnixNano &&
      !fileExists(sysPath(kRollbackFiredFile))) {
    saveUserTableTo(sysPath(kBootTableFile));
    logLine("firewall apply: the apply before this one was confirmed by a request seen after its load; it is kept for boot");
  }
  watched.reset();
  // The watch of the apply before ends even when this timer is not armed:
  // the timer it watched was cancelled on the way.
  epoch = ++watchEpoch;
  publishedEpoch.store(epoch);
  return arm();
}

uint64_t currentWatchEpoch() { return publishedEpoch.load(); }

void confirmApplyIfStillReachable(int64_t baselineUnixNano, uint64_t epoch) {
  // Fixed now, so a watch never writes elsewhere should the setting change.
  const std::string applyId = sysPath(kApplyIdFile);
  const std::string bootFile = sysPath(kBootTableFile);
  const std::string fired = sysPath(kRollbackFiredFile);
  const ApplyTimings t = applyTimings();
  const auto deadline = std::chrono::steady_clock::now() + t.watch;
  auto superseded = [&] {
    logLine(
        "firewall apply: superseded by a newer apply before it was confirmed; its watch ends "
        "and the newer apply's rollback stays armed");
  };
  while (std::chrono::steady_clock::now() < deadline) {
    if (publishedEpoch.load() != epoch) return superseded();
    if (lastExternalReqNano.load() > baselineUnixNano) {
      std::unique_lock lk(confirmMu);
      if (watchEpoch != epoch) return superseded();
      // A timer that is still armed would undo what this calls confirmed:
      // try again on the next look.
      if (Error e = cancelRollback()) {
        lk.unlock();
        logf("firewall apply: not confirmed yet: {}", e.message());
        std::this_thread::sleep_for(t.poll);
        continue;
      }
      removeApplyFile(applyId);
      saveUserTableTo(bootFile);
      watched.reset();
      lk.unlock();
      // The timer may have run first (the service was down): then the
      // previous policy is what is live, and that is what happened.
      if (fileExists(fired)) {
        settleLoadedRenderReport(true);
        removeApplyFile(fired);
        logLine(
            "firewall apply: the rollback had already fired (the service was down before the "
            "admin was seen again): the previous policy is live, the apply was undone");
        return;
      }
      settleLoadedRenderReport(false);
      logLine("firewall apply: confirmed \xe2\x80\x94 admin still reachable, rollback cancelled");
      return;
    }
    std::this_thread::sleep_for(t.poll);
  }
  logLine(
      "firewall apply: NO admin request seen since apply; leaving auto-rollback armed (it will "
      "revert the ruleset and restore access)");
}

void startConfirmWatch(int64_t baselineUnixNano, uint64_t epoch) {
  {
    std::lock_guard lk(confirmMu);
    if (watchEpoch == epoch) watched = Watched{epoch, baselineUnixNano};
  }
  spawnTask("firewall confirm watch", [baselineUnixNano, epoch] {
    confirmApplyIfStillReachable(baselineUnixNano, epoch);
  });
}

void resumeConfirmWatcherIfPending() {
  applyTimings();  // the test settings are read at start
  if (!fileExists(sysPath(kApplyIdFile))) return;
  logLine("firewall: rollback still armed after restart \xe2\x80\x94 resuming reachability watch");
  startConfirmWatch(text::nowUnixNano(), currentWatchEpoch());
}

}  // namespace zyt::firewall

ZYT_JSON_INSTANTIATE(zyt::firewall::FirewallPending);
