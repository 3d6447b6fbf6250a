#pragma once
// The appliance's host name, as the dashboard and the power actions show it.
#include <functional>
#include <string>

namespace zyt::appliance {

// The operating system's host name; empty when it cannot be had.
std::string systemHostname();

// Bound to systemHostname and never rebound by the service; tests replace it.
extern std::function<std::string()> applianceHostname;

}  // namespace zyt::appliance
