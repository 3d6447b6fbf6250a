#pragma once
// The appliance's managed systemd units: the fixed table shown on the
// services page and the unit-state query the other LAN views share.
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/process.h"

namespace zyt::appliance {

struct ManagedService {
  const char* name;
  const char* label;
  const char* description;
  bool critical;  // never stopped through the API
};

const std::vector<ManagedService>& managedServices();
// nullptr for a name outside the table.
const ManagedService* findManagedService(const std::string& name);

// What "systemctl is-active" prints, even with a non-zero exit; "unknown"
// only when it failed silently.
std::string svcActive(const std::string& name);

// systemctl <action> <name>, its output combined.
RunResult runServiceAction(const std::string& action, const std::string& name);

struct ServiceInfo {
  std::string name, label, description, state, sub_state;
  bool enabled = false;
  bool critical = false;
  std::string since_iso;
  static constexpr std::string_view jsonName = "serviceInfo";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("name", &ServiceInfo::name),
                      json::field("label", &ServiceInfo::label),
                      json::field("description", &ServiceInfo::description),
                      json::field("state", &ServiceInfo::state),
                      json::field("sub_state", &ServiceInfo::sub_state),
                      json::field("enabled", &ServiceInfo::enabled),
                      json::field("critical", &ServiceInfo::critical),
                      json::field("since_iso", &ServiceInfo::since_iso, json::kOmitEmpty)};
  }
};

std::vector<ServiceInfo> listManagedServices();

}  // namespace zyt::appliance

ZYT_JSON_EXTERN(zyt::appliance::ServiceInfo);
