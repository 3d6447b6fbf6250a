#include "appliance/status/gateways.h"

#include <cmath>
#include <cstdlib>

#include <fmt/core.h>

#include "appliance/status/security_counters.h"
#include "platform/json_codec.h"
#include "platform/json_value.h"
#include "platform/netaddr.h"
#include "platform/text.h"
#include "platform/tools.h"

namespace zyt::appliance {

int64_t pingLatencyMS(std::string_view out) {
  for (const std::string& line : text::split(out, "\n")) {
    if (line.find("rtt min/avg/max") == std::string::npos) continue;
    const std::vector<std::string> parts = text::split(line, "=");
    if (parts.size() != 2) return 0;
    const std::vector<std::string> vals = text::split(text::trimSpace(parts[1]), "/");
    if (vals.size() < 2) return 0;
    char* end = nullptr;
    const double v = std::strtod(vals[1].c_str(), &end);
    if (vals[1].empty() || !end || *end != '\0' || !std::isfinite(v)) return 0;
    return static_cast<int64_t>(std::floor(v + 0.5));
  }
  return 0;
}

bool readGateways(std::vector<GatewayInfo>& out) {
  const RunResult r = tools::run("ip", {"-j", "route", "show", "default"},
                                 {.timeout = kReaderDeadline});
  json::Value doc;
  bool ok = !r.error && !json::parseFirst(r.out, doc) && doc.is_array();
  if (ok) {
    for (const json::Value& v : doc) ok = ok && v.is_object();
  }
  if (!ok) return false;
  int pos = 0;
  for (const json::Value& route : doc) {
    GatewayInfo g;
    g.name = fmt::format("GW{}", ++pos);
    const auto gw = route.find("gateway");
    const auto dev = route.find("dev");
    if (gw != route.end() && gw->is_string()) g.ip = gw->get<std::string>();
    if (dev != route.end() && dev->is_string()) g.interface = dev->get<std::string>();
    // An address ping would read as an option is not pinged.
    if (!g.ip.empty() && net::parseIP(g.ip)) {
      const RunResult p = tools::run("ping", {"-c", "1", "-W", "1", "-q", g.ip},
                                     {.timeout = kReaderDeadline});
      g.reachable = !p.error;
      g.latency_ms = pingLatencyMS(p.out);
    }
    out.push_back(std::move(g));
  }
  return true;
}

}  // namespace zyt::appliance

ZYT_JSON_INSTANTIATE(zyt::appliance::GatewayInfo);
