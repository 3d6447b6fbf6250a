#pragma once
// What the appliance's views ask of the machine itself. The service installs
// the machine's own answers at start (systemHost); tests install theirs.
#include <chrono>
#include <functional>
#include <string>

namespace zyt::appliance {

struct Host {
  // The operating system's host name; empty when it cannot be had.
  std::function<std::string()> hostname;
  // The clock of the resolver-name cache.
  std::function<std::chrono::steady_clock::time_point()> steadyNow;
};

// The machine's own answers.
Host systemHost();
// Until the first call the machine's own answers serve.
void setHost(Host host);
Host host();

// The operating system's host name; empty when it cannot be had.
std::string systemHostname();
// The host name the dashboard shows and the power actions confirm.
std::string applianceHostname();

}  // namespace zyt::appliance
