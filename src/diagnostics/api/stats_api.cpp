#include "diagnostics/api/stats_api.h"

#include "diagnostics/firewall_stats.h"

#include <memory>
#include <string>

namespace zyt::diagnostics {

api::Result handleFirewallStats(const api::Request&) {
  StatsReply reply;
  if (Error err = firewallStats(listUserChainsJSON(), reply)) {
    return api::internal(err.message());
  }
  reply.quiet_reapply_failure = firewall::lastQuietReapplyFailure();
  // One buffer, so that the readers of a shared run send it from where it is.
  std::string text = json::marshal(reply);
  reply = {};
  text.push_back('\n');
  return api::Reply::parts(200, {std::make_shared<const std::string>(std::move(text))},
                           "application/json");
}

}  // namespace zyt::diagnostics
