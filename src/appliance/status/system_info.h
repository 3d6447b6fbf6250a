#pragma once
// The dashboard's system block: host name, model, firmware, uptime and the
// processor, memory and disk load. Never fails; each field falls back.
#include <string>
#include <tuple>
#include <vector>

#include "platform/json.h"

namespace zyt::appliance {

struct SystemInfo {
  std::string hostname, hostname_raw, model, firmware, uptime;
  double cpu_pct = 0, mem_pct = 0, disk_pct = 0;

  static constexpr std::string_view jsonName = "systemInfo";
  static constexpr auto jsonFields() {
    using json::field;
    using R = SystemInfo;
    return json::Fields{field("hostname", &R::hostname), field("hostname_raw", &R::hostname_raw),
                      field("model", &R::model),       field("firmware", &R::firmware),
                      field("uptime", &R::uptime),     field("cpu_pct", &R::cpu_pct),
                      field("mem_pct", &R::mem_pct),   field("disk_pct", &R::disk_pct)};
  }
};

SystemInfo readSystemInfo();
// The content of the first readable file (system paths), or "".
std::string firstReadable(const std::vector<std::string>& paths);
double readMemPct();
double readDiskPct();
std::string readCPUModel();
std::string readApplianceName();
// "%dd %dh %dm" of whole seconds.
std::string uptimeText(int64_t seconds);

}  // namespace zyt::appliance

ZYT_JSON_EXTERN(zyt::appliance::SystemInfo);
