#include "main/startup_steps.h"

#include "appliance/backup.h"
#include "appliance/restore.h"
#include "appliance/status/history.h"
#include "appliance/status/samplers.h"
#include "core/sighup.h"
#include "firewall/confirmation_watch.h"
#include "model/config_store.h"
#include "objects/alias_resolution.h"
#include "objects/aliases.h"
#include "objects/services.h"
#include "objects/url_tables.h"
#include "objects/zones.h"
#include "firewall/quiet_reapply.h"
#include "inspection/inspection_settings.h"
#include "inspection/ips_engine.h"
#include "inspection/sni_ja3.h"
#include "inspection/ssl_ca.h"
#include "inspection/ssl_inspect.h"
#include "inspection/suricata_events.h"
#include "inspection/threat_feeds.h"
#include "inspection/threat_outputs.h"
#include "platform/file_set.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/written_files.h"
#include "system/release_install.h"
#include "system/release_manifest.h"
#include "vpn/ovpn_crl.h"

namespace zyt {

// The start-up order, each step to its end before the next: repairs and
// seeds before the loops that read what they write, the confirmation of a
// release install and the samplers last; then the routes and the listener.
std::vector<core::StartupStep> startupSteps(core::SessionStore& sessions) {
  using core::runStep;
  using core::seedStep;
  return {
      runStep("unfinished writes", [] {
        // A commit cut short goes back first: its old copies are the
        // scratch the sweep below would take.
        for (const std::string& journal :
             {zyt::appliance::restoreJournalPath(), zyt::system::releaseJournalPath()}) {
          if (!zyt::fileExists(journal)) continue;
          if (zyt::Error e = zyt::recoverFileSet(journal)) {
            zyt::logf("unfinished commit {}: {}", journal, e.message());
          } else {
            zyt::logf("unfinished commit {}: undone", journal);
          }
        }
        // Only names the service's writers give: beside every file it
        // writes, its writers' scratch; where a restore's file set writes
        // whatever the archive held, the file sets' own siblings.
        for (const zyt::WrittenFile& f : zyt::writtenFiles()) zyt::removeWrittenScratch(f);
        for (std::string_view p : zyt::appliance::systemBackupPaths) {
          zyt::removeFileSetSiblings(zyt::sysPath("/" + std::string(p)));
        }
        // Its own state and scratch: whatever holds a scratch name there is its own.
        for (const std::string& t : zyt::writtenTrees()) zyt::removeTreeScratch(t);
        zyt::removeScratch(zyt::serviceScratchDir());
        zyt::appliance::sweepRestoreScratch();
      }),
      runStep("load sessions", [&sessions] { sessions.load(); }),
      runStep("reboot markers",
              [] {
                // They describe the previous boot; a missing one is no failure.
                (void)zyt::removeFile(zyt::sysPath("/var/lib/zyt/reboot-required"));
                (void)zyt::removeFile(zyt::sysPath("/var/lib/zyt/reboot-required.pkgs"));
              }),
      seedStep("firewall config migration", zyt::firewall::migrateConfigInPlace),
      seedStep("seed built-in aliases", zyt::objects::seedBuiltinAliases),
      runStep("resume confirm watch", zyt::firewall::resumeConfirmWatcherIfPending),
      seedStep("seed built-in zones", zyt::objects::seedBuiltinZones),
      seedStep("seed built-in services", zyt::objects::seedBuiltinServices),
      runStep("repair ca permissions", zyt::inspection::repairCAPermissions),
      runStep("repair openvpn pki", zyt::vpn::repairOpenVPNPermissions),
      runStep("ips re-sync", zyt::inspection::syncIPSOnStart),
      runStep("fqdn ticker", zyt::objects::startFQDNTicker),
      runStep("url-table ticker",
              [] { zyt::objects::startURLTableTicker(zyt::firewall::reapplyFirewallQuiet); }),
      runStep("traffic history", zyt::appliance::startTrafficHistory),
      runStep("sighup watcher",
              [] {
                zyt::core::startSighupWatcher([] {
                  zyt::logLine(
                      "SIGHUP received — re-applying firewall (picks up fresh GeoIP/aliases)");
                  zyt::firewall::reapplyFirewallQuiet();
                });
              }),
      runStep("eve tail", zyt::inspection::startEveTailer),
      seedStep("seed DLP patterns", zyt::inspection::seedBuiltinDLPPatterns),
      seedStep("seed inspection config", zyt::inspection::seedDefaultInspectionConfig),
      seedStep("seed threat intel", zyt::inspection::seedDefaultThreatIntel),
      runStep("threat-intel ticker", zyt::inspection::startThreatIntelTicker),
      runStep("update poller", zyt::system::startUpdatePoller),
      seedStep("seed sni/ja3", zyt::inspection::seedDefaultSniJa3),
      runStep("sni/ja3 ticker", zyt::inspection::startSniJa3Ticker),
      seedStep("seed ssl-inspect", zyt::inspection::seedDefaultSSLInspect),
      zyt::core::taskStep("confirm update", zyt::system::confirmPendingUpdate),
      zyt::core::taskStep("throughput sampler", zyt::appliance::sampleThroughput),
      zyt::core::taskStep("cpu sampler", zyt::appliance::sampleCPU),
  };
}


}  // namespace zyt
