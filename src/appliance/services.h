#pragma once
// The appliance's managed systemd units: the fixed table shown on the
// services page and the unit-state query the other LAN views share.
#include <string>
#include <vector>

#include "platform/json.h"

namespace zyt::appliance {

struct managedService {
  const char* name;
  const char* label;
  const char* description;
  bool critical;  // never stopped through the API
};

const std::vector<managedService>& managedServices();
// nullptr for a name outside the table.
const managedService* findManagedService(const std::string& name);

// What "systemctl is-active" prints, even with a non-zero exit; "unknown"
// only when it failed silently.
std::string svcActive(const std::string& name);

struct serviceInfo {
  std::string name, label, description, state, sub_state;
  bool enabled = false;
  bool critical = false;
  std::string since_iso;
  static constexpr std::string_view jsonName = "serviceInfo";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &serviceInfo::name),
                      json::field("label", &serviceInfo::label),
                      json::field("description", &serviceInfo::description),
                      json::field("state", &serviceInfo::state),
                      json::field("sub_state", &serviceInfo::sub_state),
                      json::field("enabled", &serviceInfo::enabled),
                      json::field("critical", &serviceInfo::critical),
                      json::field("since_iso", &serviceInfo::since_iso, json::kOmitEmpty)};
  }
};

std::vector<serviceInfo> listManagedServices();

}  // namespace zyt::appliance
