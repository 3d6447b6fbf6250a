#include "support/api_call.h"

#include "core/http_helpers.h"
#include "core/router.h"
#include "main/routes.h"

namespace zyt::test {

core::SessionStore& apiSessions() {
  static core::SessionStore store;
  return store;
}

std::string sessionCookie(const std::string& username) {
  return std::string(core::kSessionCookie) + "=" + apiSessions().create(username, "superadmin");
}

httplib::Response callApi(const std::string& method, const std::string& target,
                          const std::string& body, const Headers& headers) {
  static const core::Router& router = *[] {
    auto* r = new core::Router(apiSessions());
    r->add(apiRoutes());
    return r;
  }();
  httplib::Response res;
  router.serve(makeRequest(method, target, body, headers), res);
  return res;
}

}  // namespace zyt::test
