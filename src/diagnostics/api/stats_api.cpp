#include "diagnostics/api/stats_api.h"

#include "diagnostics/firewall_stats.h"

namespace zyt::diagnostics {

api::Result handleFirewallStats(const api::Request&) {
  StatsReply reply;
  if (Error err = firewallStats(listUserChainsJSON(), reply)) {
    return api::internal(err.message());
  }
  reply.quiet_reapply_failure = firewall::lastQuietReapplyFailure();
  return api::Reply::json(200, reply);
}

}  // namespace zyt::diagnostics
