#include "appliance/api/services_api.h"

#include "appliance/services.h"
#include "platform/text.h"

namespace zyt::appliance {

namespace {

struct ServicesReply {
  json::Slice<ServiceInfo> services;
  static constexpr std::string_view jsonName = "servicesReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("services", &ServicesReply::services)};
  }
};

struct ActionReply {
  std::string action, service, state, log;
  static constexpr std::string_view jsonName = "actionReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("action", &ActionReply::action),
                      json::field("service", &ActionReply::service),
                      json::field("state", &ActionReply::state),
                      json::field("log", &ActionReply::log)};
  }
};

constexpr std::string_view kActionPrefix = "/api/services/";

}  // namespace

api::Result handleServices(const api::Request&) {
  ServicesReply r;
  r.services = listManagedServices();
  return api::Reply::json(200, r);
}

api::Result handleServiceAction(const api::Request& req) {
  std::string_view rest = req.path();
  if (rest.starts_with(kActionPrefix)) rest.remove_prefix(kActionPrefix.size());
  const std::vector<std::string> parts = text::split(rest, "/");
  if (parts.size() != 2) return api::invalid("expect /api/services/<name>/<action>");
  const std::string& name = parts[0];
  const std::string& action = parts[1];
  const ManagedService* svc = findManagedService(name);
  if (svc == nullptr) return api::invalid("unknown service");
  if (action != "start" && action != "stop" && action != "restart" && action != "reload") {
    return api::invalid("unknown action");
  }
  if (action == "stop" && svc->critical) {
    return api::invalid("refusing to stop critical service " + name);
  }
  const RunResult run = runServiceAction(action, name);
  if (run.error) return api::Failure{500, run.error.message(), "log", run.out};
  ActionReply r;
  r.action = action;
  r.service = name;
  r.state = svcActive(name);
  r.log = run.out;
  return api::Reply::json(200, r);
}

}  // namespace zyt::appliance
