#include "appliance/status/host.h"

#include <limits.h>
#include <unistd.h>

#include "platform/guarded.h"

namespace zyt::appliance {

namespace {

Guarded<Host>& installed() {
  static Guarded<Host> h(systemHost());
  return h;
}

}  // namespace

std::string systemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Host systemHost() {
  return Host{.hostname = systemHostname, .steadyNow = [] { return std::chrono::steady_clock::now(); }};
}

void setHost(Host host) { installed().with([&](Host& h) { h = std::move(host); }); }

Host host() { return installed().copy(); }

std::string applianceHostname() {
  const Host h = host();
  return h.hostname ? h.hostname() : "";
}

}  // namespace zyt::appliance
