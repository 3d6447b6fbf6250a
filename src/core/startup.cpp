#include "core/startup.h"

#include <thread>

#include "core/sessions.h"
#include "core/sighup.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/root.h"

namespace zyt::core {

namespace {

void run(const StartupSteps::Step& step) {
  if (step) step();
}

void seed(const StartupSteps::Seed& step, const char* what) {
  if (!step) return;
  if (auto err = step()) logf("{}: {}", what, err.message());
}

void task(const StartupSteps::Step& step) {
  if (step) std::thread(step).detach();
}

}  // namespace

void runStartup(const StartupSteps& s) {
  loadSessions();
  // Reboot markers describe the previous boot; a missing one is no failure.
  removeFile(sysPath("/var/lib/zyt/reboot-required"));
  removeFile(sysPath("/var/lib/zyt/reboot-required.pkgs"));
  seed(s.migrateConfigInPlace, "firewall config migration");
  seed(s.seedBuiltinAliases, "seed built-in aliases");
  run(s.resumeConfirmWatcherIfPending);
  seed(s.seedBuiltinZones, "seed built-in zones");
  seed(s.seedBuiltinServices, "seed built-in services");
  run(s.repairCAPermissions);
  run(s.repairOpenVPNPermissions);
  run(s.syncIPSOnStart);
  run(s.startFQDNTicker);
  run(s.startURLTableTicker);
  run(s.startTrafficHistory);
  startReapplyOnSIGHUP(s.reapplyFirewallQuiet);
  run(s.startEveTailer);
  seed(s.seedBuiltinDLPPatterns, "seed DLP patterns");
  seed(s.seedDefaultInspectionConfig, "seed inspection config");
  seed(s.seedDefaultThreatIntel, "seed threat intel");
  run(s.startThreatIntelTicker);
  run(s.startUpdatePoller);
  seed(s.seedDefaultSniJa3, "seed sni/ja3");
  run(s.startSniJa3Ticker);
  seed(s.seedDefaultSSLInspect, "seed ssl-inspect");
  task(s.sampleThroughput);
  task(s.sampleCPU);
}

}  // namespace zyt::core
