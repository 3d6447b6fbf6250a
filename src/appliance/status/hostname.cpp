#include "appliance/status/hostname.h"

#include <limits.h>
#include <unistd.h>

namespace zyt::appliance {

std::string systemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::function<std::string()> applianceHostname = systemHostname;

}  // namespace zyt::appliance
