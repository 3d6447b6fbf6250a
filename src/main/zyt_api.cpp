// zyt-api: the management API of the appliance.
#include <signal.h>

#include "appliance/status/host.h"
#include "core/service.h"
#include "core/sighup.h"
#include "firewall/quiet_reapply.h"
#include "main/routes.h"
#include "main/startup_steps.h"
#include "objects/alias_resolution.h"
#include "platform/heap_release.h"
#include "system/setup.h"
#include "vpn/vpn_bindings.h"
#include "vpn/vpn_host.h"
#include "vpn/vpn_restore_check.h"

namespace {

constexpr std::string_view kUsage =
    "usage: zyt-api\n"
    "Serves the appliance's management API on 127.0.0.1:8080. It takes no arguments.\n";

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = zyt::core::refuseArguments(argc, argv, kUsage)) return *status;
  zyt::heap::setUpForService();
  // Before any thread exists, so that only the watcher ever takes SIGHUP.
  zyt::core::blockSighup();
  // A client that goes away mid-reply must not end the service.
  signal(SIGPIPE, SIG_IGN);
  // Bound before the FQDN loop starts, whose first resolution calls it.
  zyt::objects::setFqdnRecovery({.reapply = zyt::firewall::reapplyFirewallQuiet});
  zyt::vpn::setHost(zyt::vpn::liveHost());
  zyt::vpn::bindVPNServices();
  zyt::vpn::registerVPNRestoreCheck();
  zyt::system::registerSetupRestoreFollowUp();
  zyt::appliance::setHost(zyt::appliance::systemHost());
  static zyt::core::SessionStore sessions;
  return zyt::core::runService({.name = "zyt-api",
                                .addrEnv = "ZYT_API_ADDR",
                                .defaultAddr = "127.0.0.1:8080",
                                .routes = zyt::apiRoutes(),
                                .steps = zyt::startupSteps(sessions),
                                .sessions = &sessions});
}
