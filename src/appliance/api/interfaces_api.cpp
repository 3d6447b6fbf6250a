#include "appliance/api/interfaces_api.h"

#include <memory>
#include <mutex>

#include "appliance/interfaces.h"
#include "model/config_store.h"
#include "objects/effective_roles.h"
#include "objects/zones.h"
#include "core/router.h"
#include "firewall/quiet_reapply.h"
#include "platform/config_file.h"
#include "platform/outcome.h"
#include "platform/log.h"
#include "platform/json.h"

namespace zyt::appliance {

namespace {

struct ListReply {
  json::Slice<IfaceFull> interfaces;
  std::vector<std::string> valid_roles;
  static constexpr std::string_view jsonName = "listReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("interfaces", &ListReply::interfaces),
                      json::field("valid_roles", &ListReply::valid_roles)};
  }
};

struct PutBody {
  json::Map<IfaceConfig> interfaces;
  static constexpr std::string_view jsonName = "putBody";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("interfaces", &PutBody::interfaces)};
  }
};

struct PutReply {
  int64_t saved = 0;
  std::string note;
  json::Slice<IfaceFull> interfaces;
  json::Slice<StepFailure> warnings;
  static constexpr std::string_view jsonName = "putReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("saved", &PutReply::saved), json::field("note", &PutReply::note),
                      json::field("interfaces", &PutReply::interfaces),
                      json::field("warnings", &PutReply::warnings, json::kOmitEmpty)};
  }
};

Error reconcileZones() {
  const objects::RoleMap roles = objects::effectiveIfaceRoles();
  const firewall::FirewallUpdate u =
      firewall::updateFirewallConfig([&roles](firewall::FirewallConfigV2& cfg) {
        return objects::reconcileBuiltinZoneInterfaces(cfg, roles) ? config::write()
                                                                    : config::unchanged();
      });
  if (u.error) logf("interface roles: zone reconcile write failed: {}", u.error.message());
  return u.error;
}

}  // namespace

api::Result handleInterfacesGET(const api::Request&) {
  ListReply r;
  r.interfaces = buildInterfacesFull();
  for (const char* role : kValidRoles) r.valid_roles.emplace_back(role);
  return api::Reply::json(200, r);
}

api::Result handleInterfacesPUT(const api::Request& req) {
  const PutBody body = req.decode<PutBody>();
  for (const auto& [name, c] : body.interfaces) {
    if (Error e = checkIfaceConfig(name, c)) return api::invalid(e.message());
  }
  {
    std::lock_guard lk(config::writeMutex());
    if (Error e = writeInterfaceRoles(body.interfaces)) return api::internal(e.message());
  }
  auto steps = std::make_shared<Steps>();
  (void)steps->check("zone reconcile", reconcileZones());
  const firewall::QuietReapplyTicket reapply;
  return core::finishWhen(reapply, [reapply, steps, saved = body.interfaces.size()] {
    (void)steps->check("firewall re-apply", reapply.outcome());
    PutReply r;
    r.saved = static_cast<int64_t>(saved);
    r.note = steps->ok()
                 ? "Saved. Built-in zones reconciled to interface roles and firewall re-applied."
                 : "Saved. The zones or the firewall did not follow the roles; see warnings.";
    r.warnings = steps->warnings();
    r.interfaces = buildInterfacesFull();
    return api::Reply::json(200, r);
  });
}

}  // namespace zyt::appliance
