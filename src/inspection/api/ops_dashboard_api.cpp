#include "inspection/api/ops_dashboard_api.h"

#include "inspection/ops_dashboard.h"

namespace zyt::inspection {

api::Result handleOpsDashboard(const api::Request&) {
  return api::Reply::json(200, buildOpsDashboard());
}

}  // namespace zyt::inspection
