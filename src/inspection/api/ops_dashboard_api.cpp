#include "inspection/api/ops_dashboard_api.h"

#include "inspection/ops_dashboard.h"
#include "model/config_store.h"

namespace zyt::inspection {

api::Result handleOpsDashboard(const api::Request&) {
  firewall::FirewallConfigV2 cfg;
  if (auto failure = api::readForPage(firewall::readFirewallConfigForUpdate, cfg)) return *failure;
  return api::Reply::json(200, buildOpsDashboard(cfg));
}

}  // namespace zyt::inspection
