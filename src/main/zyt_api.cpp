#include <signal.h>

#include "core/service.h"
#include "core/sighup.h"
#include "firewall/apply.h"
#include "firewall/model/config_store.h"
#include "firewall/objects/alias_resolution.h"
#include "firewall/objects/zones.h"
#include "firewall/quiet_reapply.h"
#include "main/routes.h"

int main() {
  // Before any thread exists, so that only the watcher ever takes SIGHUP.
  zyt::core::blockSighup();
  // A client that goes away mid-reply must not end the service.
  signal(SIGPIPE, SIG_IGN);
  // Bound before the FQDN loop starts, whose first resolution calls it.
  zyt::objects::fqdnRecoveryReapply = zyt::firewall::reapplyFirewallQuiet;
  zyt::core::StartupSteps steps;
  steps.migrateConfigInPlace = zyt::firewall::migrateConfigInPlace;
  steps.resumeConfirmWatcherIfPending = zyt::firewall::resumeConfirmWatcherIfPending;
  steps.seedBuiltinZones = zyt::objects::seedBuiltinZones;
  steps.startFQDNTicker = zyt::objects::startFQDNTicker;
  steps.reapplyFirewallQuiet = zyt::firewall::reapplyFirewallQuiet;
  return zyt::core::runApi(steps, zyt::registerRoutes);
}
