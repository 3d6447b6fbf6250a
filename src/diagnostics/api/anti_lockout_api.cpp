#include "diagnostics/api/anti_lockout_api.h"

#include "firewall/anti_lockout.h"

namespace zyt::diagnostics {

namespace {

struct EnsuredReply {
  bool ensured = true;

  static constexpr std::string_view jsonName = "ensuredReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("ensured", &EnsuredReply::ensured)};
  }
};

}  // namespace

api::Result handleFirewallAntiLockout(const api::Request&) {
  if (Error err = firewall::ensureAntiLockoutRule()) return api::internal(err.message());
  return api::Reply::json(200, EnsuredReply{});
}

}  // namespace zyt::diagnostics
