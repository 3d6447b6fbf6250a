#include "appliance/status/system_info.h"

#include <cmath>

#include "appliance/status/host.h"
#include "appliance/status/samplers.h"
#include "appliance/status/security_counters.h"
#include "platform/tools.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/root.h"
#include "platform/json_codec.h"
#include "platform/json_value.h"

namespace zyt::appliance {

namespace {

double parseNumber(std::string_view s) {
  const std::string t(s);
  if (t.empty()) return 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  return (end && *end == '\0' && std::isfinite(v)) ? v : 0;
}

std::string readTrimmed(const std::string& path, bool& ok) {
  std::string data;
  ok = !readFile(sysPath(path), data);
  return std::string(text::trimSpace(data));
}

void removeAll(std::string& s, std::string_view what) {
  for (size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
}

}  // namespace

std::string firstReadable(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    std::string data;
    if (!readFile(sysPath(p), data)) return data;
  }
  return "";
}

std::string readApplianceName() {
  std::string data;
  if (readFile(sysPath("/etc/zyt/config.json"), data)) return "";
  json::Value doc;
  if (json::parseFirst(data, doc) || !doc.is_object()) return "";
  const auto sys = doc.find("system");
  if (sys == doc.end() || !sys->is_object()) return "";
  const auto name = sys->find("appliance_name");
  if (name == sys->end() || !name->is_string()) return "";
  return std::string(text::trimSpace(name->get<std::string>()));
}

std::string readCPUModel() {
  std::string data;
  if (readFile(sysPath("/proc/cpuinfo"), data)) return "";
  for (const std::string& line : text::split(data, "\n")) {
    if (!line.starts_with("model name")) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string m(text::trimSpace(std::string_view(line).substr(colon + 1)));
    removeAll(m, "(R)");
    removeAll(m, "(TM)");
    return text::join(text::fields(m), " ");
  }
  return "";
}

double readMemPct() {
  std::string data;
  if (readFile(sysPath("/proc/meminfo"), data)) return 0;
  double total = 0, avail = 0;
  for (const std::string& line : text::split(data, "\n")) {
    const std::vector<std::string> f = text::fields(line);
    if (f.size() < 2) continue;
    if (f[0] == "MemTotal:") total = parseNumber(f[1]);
    if (f[0] == "MemAvailable:") avail = parseNumber(f[1]);
  }
  return total != 0 ? (1 - avail / total) * 100 : 0;
}

double readDiskPct() {
  const RunResult r = tools::run("df", {"-P", "/"}, {.timeout = kReaderDeadline});
  if (r.error) return 0;
  const std::vector<std::string> ls = text::split(r.out, "\n");
  if (ls.size() < 2) return 0;
  const std::vector<std::string> f = text::fields(ls[1]);
  if (f.size() < 5) return 0;
  std::string_view v = f[4];
  if (v.ends_with("%")) v.remove_suffix(1);
  return parseNumber(v);
}

std::string uptimeText(int64_t seconds) {
  const int64_t h = seconds / 3600, m = seconds / 60;
  return fmt::format("{}d {}h {}m", h / 24, h % 24, m % 60);
}

SystemInfo readSystemInfo() {
  SystemInfo s;
  const std::string host = applianceHostname();
  std::string model = readApplianceName();
  if (model.empty()) {
    std::string dmi(text::trimSpace(
        firstReadable({"/sys/class/dmi/id/product_name", "/sys/class/dmi/id/board_name"})));
    if (dmi != "Default string" && dmi != "To Be Filled By O.E.M.") model = std::move(dmi);
  }
  if (model.empty()) model = readCPUModel();
  if (model.empty()) model = "Generic amd64";
  s.model = std::move(model);

  s.firmware = std::string(text::trimSpace(firstReadable({"/sys/class/dmi/id/bios_version"})));
  if (s.firmware.empty()) {
    bool ok = false;
    s.firmware = "Kernel " + readTrimmed("/proc/sys/kernel/osrelease", ok);
  }

  std::string up;
  int64_t secs = 0;
  if (!readFile(sysPath("/proc/uptime"), up)) {
    const std::vector<std::string> f = text::fields(up);
    if (!f.empty()) secs = static_cast<int64_t>(parseNumber(f[0]));
  }
  s.uptime = uptimeText(secs < 0 ? 0 : secs);
  s.hostname = text::toUpper(host);
  s.hostname_raw = host;
  s.cpu_pct = readCPUPct();
  s.mem_pct = readMemPct();
  s.disk_pct = readDiskPct();
  return s;
}

}  // namespace zyt::appliance

ZYT_JSON_INSTANTIATE(zyt::appliance::SystemInfo);
